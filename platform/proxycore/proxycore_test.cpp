#include "platform/proxycore/proxycore.h"

#include <gtest/gtest.h>

TEST(Proxycore, Placeholder) {}
