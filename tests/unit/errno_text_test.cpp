#include "netfilter/errno_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ErrnoCase {
  int err;
  const char* want;
};

TEST(ErrnoTextTest, ReadsAsMessagesShowIt) {
  const ErrnoCase cases[] = {
      {0, "<nil>"},
      {1, "operation not permitted"},
      {9, "bad file descriptor"},
      {16, "device or resource busy"},
      {97, "address family not supported by protocol"},
      {200, "errno 200"},
      {-1, "errno -1"},
      {4096, "errno 4096"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(netfilter::ErrnoText(c.err), c.want) << "errno " << c.err;
  }
}

// The C library invents "Unknown error N" for values it has no text for; that must never reach a message.
TEST(ErrnoTextTest, NeverReadsAsUnknownError) {
  for (int err = -200; err <= 5000; ++err) {
    const std::string text = netfilter::ErrnoText(err);
    EXPECT_FALSE(text.empty()) << "errno " << err;
    EXPECT_EQ(text.find("nknown error"), std::string::npos) << "errno " << err << ": " << text;
  }
}

}  // namespace
