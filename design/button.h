// Push buttons, icon buttons, cards and badges. Each is a style record the
// caller builds every frame, bound to the window's Theme and, where it reacts
// to input, to a Clickable the caller keeps while the control is shown.
#pragma once

#include <string>
#include <utility>

#include "design/design.h"

namespace stavel::design {

// The container and content colours of a button; other values draw as
// ButtonFilled.
enum ButtonVariant : int {
  ButtonFilled = 0,
  ButtonTonal = 1,
  ButtonElevated = 2,
  ButtonOutlined = 3,
  ButtonText = 4,
  ButtonDanger = 5,
};

// A button's metrics; other values draw as SizeMedium.
enum Size : int {
  SizeMedium = 0,
  SizeSmall = 1,
  SizeLarge = 2,
};

struct ButtonStyle {
  std::string Text;
  ButtonVariant Variant = ButtonFilled;
  design::Size Size = SizeMedium;
  std::string Icon;          // leading symbol; empty for none
  std::string TrailingIcon;  // trailing symbol; empty for none
  bool Beak = false;         // CornerBeak instead of the pill
  bool FullWidth = false;
  bool Disabled = false;
  gui::Widget Content;  // drawn in place of the label when set
  const Theme* th = nullptr;
  Clickable* state = nullptr;

  // (container, content); a transparent container paints nothing.
  std::pair<tokens::Color, tokens::Color> colors() const;
  gui::Dimensions Layout(Ctx& gtx) const;
};

ButtonStyle Button(const Theme& th, Clickable& state, std::string text);

enum IconButtonVariant : int {
  IconButtonStandard = 0,
  IconButtonFilled = 1,
  IconButtonTonal = 2,
  IconButtonOutlined = 3,
  IconButtonDanger = 4,
};

struct IconButtonStyle {
  std::string Icon;
  std::string Description;  // the accessible label
  IconButtonVariant Variant = IconButtonStandard;
  // SizeSmall: a 32 dp container, SizeLarge: 48 dp, otherwise 40 dp.
  design::Size Size = SizeMedium;
  bool Toggleable = false;
  bool Selected = false;  // counts only when Toggleable
  bool Disabled = false;
  const Theme* th = nullptr;
  Clickable* state = nullptr;

  bool on() const { return Toggleable && Selected; }
  std::pair<tokens::Color, tokens::Color> colors() const;
  // The container's and the symbol's size in dp.
  std::pair<float, float> metrics() const;
  // Returns the touch target, at least 48 dp square.
  gui::Dimensions Layout(Ctx& gtx) const;
};

IconButtonStyle IconButton(const Theme& th, Clickable& state, std::string icon,
                           std::string description);

enum CardVariant : int {
  CardFilled = 0,
  CardOutlined = 1,
  CardElevated = 2,
};

struct CardStyle {
  CardVariant Variant = CardFilled;
  bool Beak = false;  // CornerBeakLarge instead of 20 dp on every corner
  float Padding = 0;  // dp; 0 means 20, a negative value means none
  design::Clickable* Clickable = nullptr;
  const Theme* th = nullptr;

  tokens::Corners corners() const;
  tokens::Color surface() const;
  float padding() const;
  gui::Dimensions Layout(Ctx& gtx, const gui::Widget& content) const;
};

CardStyle Card(const Theme& th);

enum BadgeTone : int {
  BadgeNeutral = 0,
  BadgePrimary = 1,
  BadgeSuccess = 2,
  BadgeWarning = 3,
  BadgeError = 4,
};

// (container, text colour) of a badge tone; other values are neutral.
std::pair<tokens::Color, tokens::Color> toneColors(const Theme& th, BadgeTone t);

struct BadgeStyle {
  std::string Text;
  BadgeTone Tone = BadgeNeutral;
  const Theme* th = nullptr;

  gui::Dimensions Layout(Ctx& gtx) const;
};

BadgeStyle Badge(const Theme& th);

}  // namespace stavel::design
