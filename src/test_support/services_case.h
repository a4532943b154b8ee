// Test support: a GoogleTest fixture with one HTTPS services stand-in per
// test suite, the proxy variables cleared, its certificate trusted and its
// request log emptied before each test.
//
//   class MyTest : public qlix_lib::test_support::ServicesCase<MyTest> {
//    protected:
//     void SetUp() override { ServicesCase::SetUp(); point("QLIX_ENDPOINT_X"); }
//   };
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "test_support/scoped_env.h"
#include "test_support/services_fixture.h"

namespace qlix_lib::test_support {

template <typename Suite>
class ServicesCase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { services() = std::make_unique<Services>(true); }
  static void TearDownTestSuite() { services().reset(); }
  void SetUp() override {
    ASSERT_FALSE(services()->error()) << *services()->error();
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.unset(v);
    }
    env_.set("SSL_CERT_FILE", services()->ca_cert());
    ASSERT_TRUE(services()->clear_log());
  }
  // Points each endpoint variable at the stand-in.
  template <typename... Names>
  void point(Names... variables) {
    (env_.set(variables, services()->url()), ...);
  }
  static std::unique_ptr<Services>& services() {
    static std::unique_ptr<Services> s;
    return s;
  }
  ScopedEnv env_;
};

}  // namespace qlix_lib::test_support
