#include <utf8proc.h>

#include "platform/term/term.h"

namespace stavel::term {

namespace {

// Length of the UTF-8 sequence a lead byte starts; 1 for stray bytes.
size_t SeqLen(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

Key Named(std::string n) { return Key{std::move(n), "", false}; }

// What a complete CSI sequence means; empty for ones we do not use.
std::optional<Key> CSIKey(std::string_view params, char final) {
  switch (final) {
    case 'A': return Named("up");
    case 'B': return Named("down");
    case 'C': return Named("right");
    case 'D': return Named("left");
    case 'H': return Named("home");
    case 'F': return Named("end");
    case 'Z': return Named("shift+tab");
    case '~':
      if (params == "1" || params == "7") return Named("home");
      if (params == "4" || params == "8") return Named("end");
      if (params == "3") return Named("delete");
      if (params == "5") return Named("pgup");
      if (params == "6") return Named("pgdown");
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::vector<Key> KeyDecoder::Feed(std::string_view bytes) {
  buf_.append(bytes);
  return Decode(false);
}

std::vector<Key> KeyDecoder::Flush() { return Decode(true); }

std::vector<Key> KeyDecoder::Decode(bool flush) {
  std::vector<Key> out;
  std::string typed;
  auto emit_typed = [&] {
    if (!typed.empty()) {
      out.push_back(Key{"", typed, false});
      typed.clear();
    }
  };
  size_t i = 0;
  while (i < buf_.size()) {
    if (inPaste_) {
      auto end = buf_.find("\x1b[201~", i);
      if (end == std::string::npos) {
        // Keep a possible partial end marker for the next read.
        size_t keep = std::min<size_t>(5, buf_.size() - i);
        paste_.append(buf_, i, buf_.size() - i - keep);
        i = buf_.size() - keep;
        if (flush) {
          paste_.append(buf_, i, std::string::npos);
          i = buf_.size();
        }
        break;
      }
      paste_.append(buf_, i, end - i);
      i = end + 6;
      inPaste_ = false;
      emit_typed();
      out.push_back(Key{"", paste_, true});
      paste_.clear();
      continue;
    }
    unsigned char c = static_cast<unsigned char>(buf_[i]);
    if (c == 0x1b) {
      if (i + 1 >= buf_.size()) {
        if (!flush) break;  // maybe the start of a sequence
        emit_typed();
        out.push_back(Named("esc"));
        ++i;
        continue;
      }
      char n = buf_[i + 1];
      if (n == '[') {
        // CSI: parameters 0x30-0x3F, intermediates 0x20-0x2F, final 0x40-0x7E.
        size_t j = i + 2;
        while (j < buf_.size() && static_cast<unsigned char>(buf_[j]) >= 0x20 &&
               static_cast<unsigned char>(buf_[j]) <= 0x3F)
          ++j;
        if (j >= buf_.size()) {
          if (!flush) break;
          emit_typed();
          out.push_back(Named("esc"));
          i += 1;
          continue;
        }
        std::string params = buf_.substr(i + 2, j - i - 2);
        char final = buf_[j];
        i = j + 1;
        if (final == '~' && params == "200") {
          emit_typed();
          inPaste_ = true;
          continue;
        }
        if (final == 'c' && !params.empty() && params[0] == '?') {
          da1_ = true;  // the terminal's device attributes: an answer, not a key
          continue;
        }
        if (auto k = CSIKey(params, final)) {
          emit_typed();
          out.push_back(*k);
        }
        continue;
      }
      if (n == ']') {
        // OSC string up to BEL or ST: the terminal answering a query.
        size_t bel = buf_.find('\x07', i + 2);
        size_t st = buf_.find("\x1b\\", i + 2);
        size_t end = std::min(bel, st);
        if (end == std::string::npos) {
          if (!flush) break;
          i = buf_.size();
          continue;
        }
        std::string body = buf_.substr(i + 2, end - i - 2);
        if (body.rfind("11;", 0) == 0) osc11_ = body.substr(3);
        i = end + (end == bel ? 1 : 2);
        continue;
      }
      if (n == 'O') {
        if (i + 2 >= buf_.size()) {
          if (!flush) break;
          emit_typed();
          out.push_back(Named("esc"));
          i += 1;
          continue;
        }
        if (auto k = CSIKey("", buf_[i + 2])) {
          emit_typed();
          out.push_back(*k);
        }
        i += 3;
        continue;
      }
      // Alt+character arrives as Esc and the character at once. It is a key
      // of its own, so that it neither quits the view nor ends a sign-in
      // the way a plain Esc does.
      if (static_cast<unsigned char>(n) >= 0x20 && n != 0x7f) {
        size_t len = SeqLen(static_cast<unsigned char>(n));
        if (i + 1 + len > buf_.size() && !flush) break;  // the rest is coming
        if (i + 1 + len <= buf_.size()) {
          std::string ch = buf_.substr(i + 1, len);
          utf8proc_int32_t cp;
          if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(ch.data()),
                               static_cast<utf8proc_ssize_t>(ch.size()), &cp) > 0) {
            emit_typed();
            out.push_back(Named("alt+" + ch));
            i += 1 + len;
            continue;
          }
        }
      }
      // A lone Esc followed by a control key: give the Esc.
      emit_typed();
      out.push_back(Named("esc"));
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      emit_typed();
      switch (c) {
        case 0x0d:
        case 0x0a: out.push_back(Named("enter")); break;
        case 0x09: out.push_back(Named("tab")); break;
        case 0x7f:
        case 0x08: out.push_back(Named("backspace")); break;
        case 0x00: out.push_back(Named("ctrl+@")); break;
        default: out.push_back(Named(std::string("ctrl+") + static_cast<char>('a' + c - 1)));
      }
      ++i;
      continue;
    }
    size_t len = SeqLen(c);
    // The rest of the character is still coming, however slowly.
    if (i + len > buf_.size()) break;
    // Each typed character is its own key, like a keypress.
    emit_typed();
    std::string ch = buf_.substr(i, len);
    utf8proc_int32_t cp;
    if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(ch.data()),
                         static_cast<utf8proc_ssize_t>(ch.size()), &cp) <= 0) {
      ch = "\xef\xbf\xbd";
    }
    out.push_back(Key{"", ch, false});
    i += len;
  }
  emit_typed();
  buf_.erase(0, i);
  return out;
}

}  // namespace stavel::term
