// A security descriptor that the system has built from its text form.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/windows.h"

// This needs <windows.h> before it.
#include <sddl.h>

namespace qx {

class Sddl {
 public:
  explicit Sddl(const std::string& text) {
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(text.c_str(), SDDL_REVISION_1,
                                                                     &descriptor_, nullptr));
  }
  Sddl(const Sddl&) = delete;
  Sddl& operator=(const Sddl&) = delete;
  ~Sddl() { LocalFree(descriptor_); }

  [[nodiscard]] PSECURITY_DESCRIPTOR Descriptor() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

}  // namespace qx
