// Binding the Config record from TILLNEX_* variables: names, required keys,
// the id's integer forms and the peripheral list.
#include "tillnex/env_binding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace tillnex {
namespace {

TEST(EnvVarName, DerivesTheSevenVariables) {
  const std::map<std::string, std::string> want = {
      {"ConnectionString", "TILLNEX_CONNECTION_STRING"}, {"TillnexId", "TILLNEX_TILLNEX_ID"},
      {"Identifier", "TILLNEX_IDENTIFIER"},             {"ActivationCode", "TILLNEX_ACTIVATION_CODE"},
      {"Peripherals", "TILLNEX_PERIPHERALS"},           {"Token", "TILLNEX_TOKEN"},
      {"CoreApiUrl", "TILLNEX_CORE_API_URL"},
  };
  for (const auto& [field, name] : want) EXPECT_EQ(EnvVarName("tillnex", field), name) << field;
}

TEST(EnvVarName, CutsCapitalRuns) {
  EXPECT_EQ(EnvVarName("p", "HTTPServer"), "P_HTTP_SERVER");
  EXPECT_EQ(EnvVarName("p", "UserID"), "P_USER_ID");
  EXPECT_EQ(EnvVarName("p", "URL"), "P_URL");
  EXPECT_EQ(EnvVarName("p", "lower"), "P_LOWER");
  EXPECT_EQ(EnvVarName("p", "Port8080"), "P_PORT8080");
}

struct IdCase {
  std::string text;
  common::TillnexId want;
};

class ParseIdValid : public ::testing::TestWithParam<IdCase> {};

TEST_P(ParseIdValid, Converts) {
  auto parsed = ParseTillnexId(GetParam().text);
  ASSERT_TRUE(parsed.has_value()) << GetParam().text << ": " << parsed.error().text;
  EXPECT_EQ(*parsed, GetParam().want) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ParseIdValid,
    ::testing::Values(IdCase{"0", 0}, IdCase{"-0", 0}, IdCase{"42", 42}, IdCase{"+7", 7}, IdCase{"-5", -5},
                      IdCase{"0x1F", 31}, IdCase{"0X1f", 31}, IdCase{"010", 8}, IdCase{"0o17", 15},
                      IdCase{"0O17", 15}, IdCase{"0b101", 5}, IdCase{"0B11", 3}, IdCase{"1_000", 1000},
                      IdCase{"0x_1F", 31}, IdCase{"0_7", 7}, IdCase{"-0b1_0", -2},
                      IdCase{"9223372036854775807", 9223372036854775807LL},
                      IdCase{"-9223372036854775808", -9223372036854775807LL - 1},
                      IdCase{"0x7fffffffffffffff", 9223372036854775807LL}));

struct BadIdCase {
  std::string text;
  std::string cause;
};

class ParseIdInvalid : public ::testing::TestWithParam<BadIdCase> {};

TEST_P(ParseIdInvalid, Fails) {
  auto parsed = ParseTillnexId(GetParam().text);
  ASSERT_FALSE(parsed.has_value()) << GetParam().text << " gave " << *parsed;
  EXPECT_EQ(parsed.error().text, GetParam().cause) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ParseIdInvalid,
    ::testing::Values(BadIdCase{"", "invalid syntax"}, BadIdCase{"-", "invalid syntax"},
                      BadIdCase{" 1", "invalid syntax"}, BadIdCase{"1 ", "invalid syntax"},
                      BadIdCase{"abc", "invalid syntax"}, BadIdCase{"12a", "invalid syntax"},
                      BadIdCase{"0x", "invalid syntax"}, BadIdCase{"0b2", "invalid syntax"},
                      BadIdCase{"08", "invalid syntax"}, BadIdCase{"_1", "invalid syntax"},
                      BadIdCase{"1_", "invalid syntax"}, BadIdCase{"1__0", "invalid syntax"},
                      BadIdCase{"0x__1", "invalid syntax"}, BadIdCase{"--1", "invalid syntax"},
                      BadIdCase{"1.0", "invalid syntax"},
                      BadIdCase{"9223372036854775808", "value out of range"},
                      BadIdCase{"-9223372036854775809", "value out of range"},
                      BadIdCase{"0x10000000000000000", "value out of range"}));

TEST(SplitList, Table) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"   ", {}},
      {"\t \n", {}},
      {"a", {"a"}},
      {"0dd40200,04b80e03", {"0dd40200", "04b80e03"}},
      {"a,,b", {"a", "", "b"}},
      {"a, b", {"a", " b"}},
      {",", {"", ""}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(SplitList(text), want) << "'" << text << "'";
}

// Binding reads from a table of variables instead of the process environment.
class BindTest : public ::testing::Test {
 protected:
  EnvLookup Lookup() {
    return [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars_.find(name);
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
  }
  std::map<std::string, std::string> vars_ = {
      {"TILLNEX_CONNECTION_STRING", "amqp://u:p@h:5672/"},
      {"TILLNEX_TILLNEX_ID", "12"},
      {"TILLNEX_IDENTIFIER", "ident"},
      {"TILLNEX_ACTIVATION_CODE", "ABC123"},
      {"TILLNEX_PERIPHERALS", "0dd40200,04b80e03"},
      {"TILLNEX_TOKEN", "tok=="},
      {"TILLNEX_CORE_API_URL", "http://127.0.0.1:1/api"},
  };
};

TEST_F(BindTest, AllFieldsBind) {
  auto config = BindConfigFrom(Lookup());
  ASSERT_TRUE(config.has_value()) << config.error().text;
  Config want{"amqp://u:p@h:5672/", 12, "ident", "ABC123", {"0dd40200", "04b80e03"}, "tok==", "http://127.0.0.1:1/api"};
  EXPECT_EQ(*config, want);
}

TEST_F(BindTest, PrintConfirmationIsOptional) {
  auto unset = BindConfigFrom(Lookup());
  ASSERT_TRUE(unset.has_value()) << unset.error().text;
  EXPECT_EQ(unset->PrintConfirmation, "");
  vars_["TILLNEX_PRINT_CONFIRMATION"] = "accepted";
  auto set = BindConfigFrom(Lookup());
  ASSERT_TRUE(set.has_value()) << set.error().text;
  EXPECT_EQ(set->PrintConfirmation, "accepted");
}

TEST_F(BindTest, EmptyValuesAreAcceptedExceptForTheId) {
  for (auto& [name, value] : vars_) {
    if (name != "TILLNEX_TILLNEX_ID") value.clear();
  }
  auto config = BindConfigFrom(Lookup());
  ASSERT_TRUE(config.has_value()) << config.error().text;
  EXPECT_EQ(*config, (Config{"", 12, "", "", {}, "", ""}));
}

TEST_F(BindTest, FirstAbsentKeyInFieldOrderIsReported) {
  const std::vector<std::string> order = {"TILLNEX_CONNECTION_STRING", "TILLNEX_TILLNEX_ID",
                                          "TILLNEX_IDENTIFIER",        "TILLNEX_ACTIVATION_CODE",
                                          "TILLNEX_PERIPHERALS",       "TILLNEX_TOKEN",
                                          "TILLNEX_CORE_API_URL"};
  // Remove the keys from the last to the first: each time the error names the
  // key just removed, since every earlier key is still there.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    vars_.erase(*it);
    auto config = BindConfigFrom(Lookup());
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().text, "required key " + *it + " missing value");
  }
}

TEST_F(BindTest, BadIdNamesVariableFieldValueTypeAndCause) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "assigning TILLNEX_TILLNEX_ID to TillnexId: converting '' to type int64: invalid syntax"},
      {"12x", "assigning TILLNEX_TILLNEX_ID to TillnexId: converting '12x' to type int64: invalid syntax"},
      {"99999999999999999999",
       "assigning TILLNEX_TILLNEX_ID to TillnexId: converting '99999999999999999999' to type int64: value out of "
       "range"},
  };
  for (const auto& [value, text] : cases) {
    vars_["TILLNEX_TILLNEX_ID"] = value;
    auto config = BindConfigFrom(Lookup());
    ASSERT_FALSE(config.has_value()) << value;
    EXPECT_EQ(config.error().text, text);
  }
}

TEST_F(BindTest, BadIdIsReportedBeforeLaterAbsentKeys) {
  vars_["TILLNEX_TILLNEX_ID"] = "x";
  vars_.erase("TILLNEX_TOKEN");
  auto config = BindConfigFrom(Lookup());
  ASSERT_FALSE(config.has_value());
  EXPECT_NE(config.error().text.find("converting 'x'"), std::string::npos) << config.error().text;
}

TEST(BindConfig, ReadsTheProcessEnvironment) {
  ::setenv("TILLNEX_CONNECTION_STRING", "c", 1);
  ::setenv("TILLNEX_TILLNEX_ID", "0x10", 1);
  ::setenv("TILLNEX_IDENTIFIER", "i", 1);
  ::setenv("TILLNEX_ACTIVATION_CODE", "a", 1);
  ::setenv("TILLNEX_PERIPHERALS", "p1,p2", 1);
  ::setenv("TILLNEX_TOKEN", "t", 1);
  ::unsetenv("TILLNEX_CORE_API_URL");
  auto missing = BindConfig();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "required key TILLNEX_CORE_API_URL missing value");
  ::setenv("TILLNEX_CORE_API_URL", "", 1);
  auto config = BindConfig();
  ASSERT_TRUE(config.has_value()) << config.error().text;
  EXPECT_EQ(*config, (Config{"c", 16, "i", "a", {"p1", "p2"}, "t", ""}));
}

}  // namespace
}  // namespace tillnex
