#include <gtest/gtest.h>

#include "core/redact.hpp"
#include "events/store/backend.hpp"

using velk::core::redact_url_password;
using velk::events::StoreBackend;

TEST(RedactUrlPassword, HidesUserInfoPasswordAndPasswordParameters) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"postgres://user:secret@db.example:5432/velk", "postgres://user:***@db.example:5432/velk"},
      {"postgresql://user:p@ss:w/rd@host/db", "postgresql://user:***@host/db"},
      {"postgres://user:@host/db", "postgres://user:***@host/db"},
      {"postgres://user@host/db", "postgres://user@host/db"},
      {"postgres://host:5432/db", "postgres://host:5432/db"},
      {"postgres://host/db?user=u&password=hunter2&sslmode=require",
       "postgres://host/db?user=u&password=***&sslmode=require"},
      {"postgres://u:x@host/db?PassWord=y#frag", "postgres://u:***@host/db?PassWord=***#frag"},
      {"postgres://host/db?password=", "postgres://host/db?password=***"},
      {"postgres://host/db?passwords=keep", "postgres://host/db?passwords=keep"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_password(c.in), c.out) << c.in;
}

TEST(RedactUrlSecrets, HidesUserInfoAndEveryValue) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://user:secret@api.example/v1", "https://***@api.example/v1"},
      {"https://sk-abc@api.example/v1/", "https://***@api.example/v1/"},
      {"http://h:8080/v1?api_key=k1&x=2&Token=t&sig=s&AUTHORIZATION=a#f",
       "http://h:8080/v1?api_key=***&x=***&Token=***&sig=***&AUTHORIZATION=***#***"},
      {"http://h/a@b/c", "http://h/a@b/c"},  // an at sign of the path is no user info
      {"http://h/v1?model=m&key", "http://h/v1?model=***&***"},
      {"http://h/tok-abc/v1", "http://h/tok-abc/v1"},  // the path's segments are shown as they are
      // Names that do not look like a key, encoded names, fragments, path parameters.
      {"http://h/v1?pass=s1&pw=s2&session=s3&jwt=s4", "http://h/v1?pass=***&pw=***&session=***&jwt=***"},
      {"http://h/v1?%74oken=s1&p%61ss=s2", "http://h/v1?%74oken=***&p%61ss=***"},
      {"http://h/v1#s1", "http://h/v1#***"},
      {"http://h/v1#access_token=s1&state=s2", "http://h/v1#access_token=***&state=***"},
      {"http://h/v1;token=s1;x/chat;y=s2?q=s3", "http://h/v1;token=***;***/chat;y=***?q=***"},
      {"http://u%3Ap:s1@h/v1", "http://***@h/v1"},
      {"http://h/v1?", "http://h/v1?"},
      {"http://h/v1?a=&&b", "http://h/v1?a=***&&***"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(velk::core::redact_url_secrets(c.in), c.out) << c.in;
}

TEST(StoreBackend, DebugTextQuotesValueAndHidesPassword) {
  EXPECT_EQ(StoreBackend::sqlite("/p/.velk/events.db").debug_string(),
            "Sqlite { path: \"/p/.velk/events.db\" }");
  EXPECT_EQ(StoreBackend::sqlite("/a \"b\"\\c\n").debug_string(),
            "Sqlite { path: \"/a \\\"b\\\"\\\\c\\n\" }");
  EXPECT_EQ(StoreBackend::postgres("postgres://me:s3cret@h/db").debug_string(),
            "Postgres { url: \"postgres://me:***@h/db\" }");
}
