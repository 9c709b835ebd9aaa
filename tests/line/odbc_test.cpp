// The ODBC layer's text handling, which needs no server: passwords scrubbed from anything
// shown, connection strings read the way drivers read them, lost connections recognised.
#include "line/odbc.h"

#include <gtest/gtest.h>

#include <string>

#include "common/utf.h"

namespace kova::line::odbc {
namespace {

TEST(ScrubPasswords, RemovesEveryFormOfPasswordValue) {
    struct Case {
        const char* In;
        const char* Out;
    };
    const Case cases[] = {
        {"Driver={PostgreSQL Unicode};Uid=kova;PWD=s3cret;Port=5",
         "Driver={PostgreSQL Unicode};Uid=kova;PWD=***;Port=5"},
        {"Password=s3cret", "Password=***"},
        {"pwd = s3cret ; uid=kova", "pwd=***; uid=kova"},
        {"PASSWORD={se;cr}}et};Server=x", "PASSWORD=***;Server=x"},
        {"UID=kova;PWD={unterminated", "UID=kova;PWD=***"},
        // libpq's conninfo form inside a driver message.
        {"failed: host=db password='s3cret' dbname=line",
         "failed: host=db password=*** dbname=line"},
        {"PWD=\"s3cret\";x=1", "PWD=***;x=1"},
        // The words alone, or inside other names, are not values to hide.
        {"password authentication failed for user \"kova\"",
         "password authentication failed for user \"kova\""},
        {"NoPWD=1;OldPassword2=x", "NoPWD=1;OldPassword2=x"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScrubPasswords(c.In), c.Out) << c.In;
    }
}

TEST(ConnectionString, ReadsBracedValuesAndTakesOnlyAttributesWithoutAPassword) {
    const auto pairs = ParseConnectionString(
        u" Driver = {PostgreSQL Unicode} ;Server=127.0.0.1;ConnSettings={SET a=1;SET b=2};"
        u"Odd={x}}y};bare;Uid= kova ");
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(pairs[0],
              (std::pair<std::u16string, std::u16string>{u"Driver", u"PostgreSQL Unicode"}));
    EXPECT_EQ(pairs[2].second, u"SET a=1;SET b=2");
    EXPECT_EQ(pairs[3].second, u"x}y");
    EXPECT_EQ(pairs[4], (std::pair<std::u16string, std::u16string>{u"Uid", u"kova"}));

    // Only attributes that cannot carry a password are taken; the key refused comes back.
    struct Case {
        std::u16string Connection;
        std::u16string Key;
    };
    const Case cases[] = {
        {u"DSN=line;UID=kova", u""},
        {u"Driver={PostgreSQL Unicode};Server=db;Port=5432;Database=kova_line;Uid=kova;", u""},
        {u"dsn=line;servername=db;username=kova;sslmode=require;DATABASE=x", u""},
        {u"DSN=line;ConnSettings={SET search_path TO a;SET application_name TO 'b'}", u""},
        // Inside a braced value it is text, not an attribute.
        {u"DSN=line;Driver={x;PWD=1}", u""},
        {u"DSN=line;PWD=x", u"PWD"},
        {u"DSN=line;pWd=x", u"pWd"},
        {u"DSN=line; PASSWORD = x", u"PASSWORD"},
        {u"DSN=line;Password={se;cr}}et}", u"Password"},
        {u"DSN=line;SaveFile=C:\\line.dsn", u"SaveFile"},
        // libpq's own options, where a password hides as well as anything else.
        {u"DSN=line;pqopt={password=x}", u"pqopt"},
        {u"DSN=line;PQOPT={sslmode=require}", u"PQOPT"},
        {u"DSN=line;ConnSettings={ALTER ROLE kova PASSWORD 'x'}", u"ConnSettings"},
        {u"DSN=line;FileDSN=line.dsn", u"FileDSN"},
        {u"DSN=line;KeepaliveTime=1", u"KeepaliveTime"},
        {u"DSN=line;Frobnicate=1;PWD=x", u"Frobnicate"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RefusedAttribute(c.Connection), c.Key) << Utf16ToUtf8(c.Connection);
    }
}

TEST(Diagnostic, ConnectionClassAndServerShutdownAreLost) {
    struct Case {
        const char* State;
        bool Lost;
    };
    const Case cases[] = {{"08001", true},  {"08S01", true}, {"08006", true},  {"57P01", true},
                          {"57P02", true},  {"57P03", true}, {"23505", false}, {"HY000", false},
                          {"40001", false}, {"", false}};
    for (const Case& c : cases) {
        EXPECT_EQ((Diagnostic{c.State, ""}.ConnectionLost()), c.Lost) << c.State;
    }
}

}  // namespace
}  // namespace kova::line::odbc
