// The tool's --json lines: string escaping, numbers, nulls, a whole object.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <unistd.h>

#include "cli/json_result.h"

namespace {

// The surrounding quotes come from append_json_string itself, so the expected strings below
// include them.
std::string quoted(const std::string &s)
{
    std::string out;
    cli::append_json_string(out, s);
    return out;
}

TEST(JsonResult, StringEscapes)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"", R"("")"},
        {"fw.bin", R"("fw.bin")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {std::string("\0\x01\n\r\t\x1f ", 7), R"("\u0000\u0001\u000a\u000d\u0009\u001f ")"},
        {"del\x7f", R"("del\u007f")"},
        // C1 controls (CSI is one) as escapes; the next code points as they stand.
        {"\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0\xc3\xa9", "\"\\u0080\\u009b\\u009f\xc2\xa0\xc3\xa9\""},
        {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa", "\"\\u2028\\u2029\xe2\x80\xaa\""},
        {"\xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", "\"\xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\""},
        // Not UTF-8: one U+FFFD per maximal ill-formed piece.
        {"caf\xe9", R"("caf\ufffd")"},                       // Latin-1
        {"\x80\xbf", R"("\ufffd\ufffd")"},                   // lone continuation bytes
        {"\xc0\xaf\xc1\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"}, // overlong lead bytes
        {"\xe0\x80\x80", R"("\ufffd\ufffd\ufffd")"},         // overlong three-byte form
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},         // a surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}, // past U+10FFFF
        {"\xf5\xff", R"("\ufffd\ufffd")"},
        {"\xe2\x82x", R"("\ufffdx")"},                       // cut short, next byte kept
        {"\xf0\x9f\x98", R"("\ufffd")"},                     // cut short at the end
        {"\xe2\x82\"", R"("\ufffd\"")"},
        {"\xc2", R"("\ufffd")"},
    };
    // The raw input is added to a failure message to tell which case broke.
    for (const auto &c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.in;
}

// A finished transfer that the tests take as a starting point and then alter. Its rate is derived:
// 3000000 bytes in 0.25 s give 12000000.0. The status keeps its default of 0, which makes the
// error null.
cli::JsonResult download()
{
    cli::JsonResult r;
    r.url = "tftp://[2001:db8::1]:6969/fw.bin";
    r.local = "fw.bin";
    r.operation = "get";
    r.bytes = 3000000;
    r.seconds = 0.25;
    r.server_address = "2001:db8::1";
    r.server_port = 6969;
    r.blksize = 1408;
    r.window = 16;
    r.resends = 2;
    r.sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    return r;
}

TEST(JsonResult, WholeObjects)
{
    // Compared as one exact string, so key order, number of decimals and the closing newline are
    // all part of the format being held.
    EXPECT_EQ(cli::json_result_line(download()),
              R"({"url":"tftp://[2001:db8::1]:6969/fw.bin","local":"fw.bin","operation":"get","bytes":3000000,)"
              R"("seconds":0.250000,"rate":12000000.0,"server_address":"2001:db8::1","server_port":6969,)"
              R"("blksize":1408,"window":16,"resends":2,"status":0,"error":null,)"
              R"("sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})"
              "\n");

    // A refusal by the server: the error object, unknown values null.
    cli::JsonResult r;
    r.url = "tftp://192.0.2.1/none";
    r.operation = "size";
    // Zero is a measured time and prints as 0.000000, unlike the unset value further down, which
    // prints as null. The rate is null in both cases, since nothing can be divided by either.
    r.seconds = 0;
    r.server_address = "192.0.2.1";
    r.server_port = 69;
    // A status other than 0 turns the error from null into an object; fields not set here, such as
    // local and blksize, come out as null.
    r.status = 4;
    r.err = 71;
    r.message = "server: File not found";
    r.server_code = 1;
    r.server_text = "File \"none\" not found";
    EXPECT_EQ(cli::json_result_line(r),
              R"({"url":"tftp://192.0.2.1/none","local":null,"operation":"size","bytes":0,"seconds":0.000000,)"
              R"("rate":null,"server_address":"192.0.2.1","server_port":69,"blksize":null,"window":null,)"
              R"("resends":0,"status":4,"error":{"errno":71,"message":"server: File not found",)"
              R"("server_code":1,"server_text":"File \"none\" not found"},"sha256":null})"
              "\n");

    // No answer, no errno (a digest mismatch, say), no time measured.
    r = {};
    // The reset before this line puts every field back to its default, so no server address or
    // code from the refusal can slip into this case.
    r.url = "tftp://h/f";
    r.local = "f";
    r.operation = "put";
    r.status = 7;
    r.message = "no";
    EXPECT_EQ(cli::json_result_line(r),
              R"({"url":"tftp://h/f","local":"f","operation":"put","bytes":0,"seconds":null,"rate":null,)"
              R"("server_address":null,"server_port":null,"blksize":null,"window":null,"resends":0,)"
              R"("status":7,"error":{"errno":null,"message":"no","server_code":null,"server_text":null},)"
              R"("sha256":null})"
              "\n");
}

TEST(JsonResult, NumbersIgnoreTheLocaleAndNeverOverflow)
{
    cli::JsonResult r = download();
    // The largest 64-bit value must keep all its 20 digits; passing through a double would round
    // it.
    r.bytes = UINT64_MAX;
    r.resends = UINT64_MAX;
    r.seconds = 1e-7; // rounds to 0.000000, the rate is still finite: too big, null
    std::string line = cli::json_result_line(r);
    EXPECT_NE(line.find(R"("bytes":18446744073709551615,"seconds":0.000000,"rate":null,)"), std::string::npos)
        << line;
    EXPECT_NE(line.find(R"("resends":18446744073709551615,)"), std::string::npos) << line;
    // Infinity has no form in JSON, so both the time and the rate become null.
    r.seconds = 1.0 / 0.0;
    EXPECT_NE(cli::json_result_line(r).find(R"("seconds":null,"rate":null)"), std::string::npos);
    r = download();
    // 1.2345678 rounds to 1.234568 at six decimals, and 1 byte over that time is about 0.81,
    // printed as 0.8 at one.
    r.seconds = 1.2345678;
    r.bytes = 1;
    // A locale with a decimal comma changes nothing (where one is installed).
    const char *was = setlocale(LC_NUMERIC, nullptr);
    // Copied because later setlocale calls may overwrite the string that was returned.
    std::string saved = was ? was : "C";
    // Stops at the first locale that can be set. If none is installed the current one stays, and
    // the check still holds.
    for (const char *loc : {"de_DE.UTF-8", "de_DE", "fr_FR.UTF-8"})
        if (setlocale(LC_NUMERIC, loc)) break;
    line = cli::json_result_line(r);
    // Restored before the check, so the other tests in this process do not inherit a decimal
    // comma.
    setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_NE(line.find(R"("seconds":1.234568,"rate":0.8,)"), std::string::npos) << line;
}

TEST(JsonResult, WrittenWholeToADescriptor)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    cli::JsonResult r = download();
    // The line is a few hundred bytes and fits in the pipe's buffer, so writing before anyone
    // reads does not block.
    EXPECT_EQ(cli::write_json_result(p[1], r), 0);
    // With the write end closed, a read from an empty pipe returns 0 and fails the test instead of
    // hanging it.
    close(p[1]);
    std::string got(8192, '\0');
    ssize_t n = read(p[0], got.data(), got.size());
    close(p[0]);
    ASSERT_GT(n, 0);
    got.resize((size_t)n);
    EXPECT_EQ(got, cli::json_result_line(r));
    // Nothing has been opened since the close, so this number is still invalid. The errno value
    // itself is returned, not -1.
    EXPECT_EQ(cli::write_json_result(p[1], r), EBADF);
}

} // namespace
