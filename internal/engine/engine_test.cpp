#include "internal/engine/engine.h"
#include <gtest/gtest.h>
TEST(Engine, Placeholder) {}
