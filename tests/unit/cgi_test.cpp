// CGI layer: the Digest functions against RFC 2617 and independently computed values, the
// request reader over a pipe on descriptor 0 (limits, HEAD, short bodies), the response
// writer, the file output handler, accounts, and the Basic and Digest checks with the nonce
// window.
#include "tarvik_test.hpp"

#include "capture.hpp"
#include "detail/cgi.hpp"

#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class CgiTest : public TarvikTest {};

// 2026-12-08 17:03:00 UTC, and its nonce for the realm "admin@example.org".
constexpr time_t MINUTE = 1796749380;
constexpr const char *REALM = "admin@example.org";
constexpr const char *OPAQUE = "96614ec98aa0c0d2ee75796dced6df54";
constexpr const char *NONCE = "64e663edcb6d3cb00acd2e9d75ac8b0d";

// An environment kept alive as long as the handle that reads it.
struct Environment {
    std::vector<std::string> m_strings;
    std::vector<char *> m_pointers;
    explicit Environment(std::vector<std::string> strings) : m_strings(std::move(strings))
    {
        for (std::string &text : m_strings) {
            m_pointers.push_back(text.data());
        }
        m_pointers.push_back(nullptr);
    }
    char **get() { return m_pointers.data(); }
};

char PROGRAM[] = "ps.cgi";
char *ARGV[] = {PROGRAM, nullptr};

// Runs tarvik_cgi_incoming with input written into a pipe on descriptor 0 by a thread (the
// pipe holds less than the biggest inputs); returns its result, and what it left unread.
int incoming(tarvik_cgi_t *cgi, const std::string &input, std::string *unread = nullptr)
{
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    std::thread writer([&] {
        EXPECT_EQ(write(pipe_fds[1], input.data(), input.size()),
                  static_cast<ssize_t>(input.size()));
        close(pipe_fds[1]);
    });
    int saved = dup(0);
    dup2(pipe_fds[0], 0);
    int result = tarvik_cgi_incoming(cgi);
    dup2(saved, 0);
    close(saved);
    std::string rest = read_all(pipe_fds[0]);
    writer.join();
    if (unread != nullptr) {
        *unread = rest;
    }
    close(pipe_fds[0]);
    return result;
}

std::string header(const tarvik_cgi_t *cgi, const char *name)
{
    for (const tarvik_cgi_header_t *h = cgi->m_header; h != nullptr; h = h->m_next) {
        if (strcmp(h->m_name, name) == 0) {
            return h->m_value;
        }
    }
    return "<none>";
}

size_t header_count(const tarvik_cgi_t *cgi)
{
    size_t count = 0;
    for (const tarvik_cgi_header_t *h = cgi->m_header; h != nullptr; h = h->m_next) {
        ++count;
    }
    return count;
}

TEST_F(CgiTest, DigestFunctions)
{
    char out[33];
    // RFC 2617, section 3.5.
    EXPECT_STREQ(tarvik_http_digest("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life",
                                    "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "GET",
                                    "/dir/index.html", "auth", nullptr, "00000001", out),
                 "6629fae49393a05397450978507c4ef1");
    // Without qop the nc, cnonce and qop are left out of the response.
    EXPECT_STREQ(tarvik_http_digest(nullptr, "Mufasa", "testrealm@host.com", "Circle Of Life",
                                    "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "GET",
                                    "/dir/index.html", "", nullptr, "00000001", out),
                 "670fd8c2df070c60b045671b8b24ff02");
    // md5-sess (any case) and auth-int with an entity hash, each step on its own too.
    char ha1[33];
    char ha2[33];
    EXPECT_STREQ(tarvik_http_digest_ha1("MD5-sess", "Mufasa", "testrealm@host.com",
                                        "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                                        "0a4f113b", ha1),
                 "5edb191b66dce1584c16cb7e7346fcee");
    EXPECT_EQ(tarvik_http_digest_ha2("POST", "/dir/index.html", "auth-int",
                                     "841a2d689ad86bd1611447453c22c6fc", ha2),
              ha2);
    EXPECT_STREQ(tarvik_http_digest_response(ha1, ha2, "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                                             "00000002", "0a4f113b", "auth-int", out),
                 "b584b96285ff84dbad2affec061d25af");
    EXPECT_STREQ(tarvik_http_digest("md5-sess", "Mufasa", "testrealm@host.com", "Circle Of Life",
                                    "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "POST",
                                    "/dir/index.html", "auth-int",
                                    "841a2d689ad86bd1611447453c22c6fc", "00000002", out),
                 "b584b96285ff84dbad2affec061d25af");
    EXPECT_EQ(tarvik_http_digest("md5", "u", "r", "p", "n", "c", "GET", "/", "auth", nullptr, "1",
                                 nullptr),
              nullptr);
    // Nonces: the realm's opaque and the minute, the same all through the minute.
    EXPECT_STREQ(tarvik::detail::cgi_nonce(REALM, MINUTE + 59, out), NONCE);
    EXPECT_STRNE(tarvik::detail::cgi_nonce(REALM, MINUTE + 60, out), NONCE);
}

TEST_F(CgiTest, RequestReading)
{
    struct Row {
        std::vector<std::string> m_environment;
        std::string m_input;
        unsigned long m_maximum;
        int m_result;
        uint32_t m_method_index;
        int m_valid;
        uint64_t m_in_size;
        std::string m_unread;
    };
    const std::string big(200000, 'x');
    const Row rows[] = {
        // Body read to its length; the rest of the input stays unread.
        {{"REQUEST_METHOD=post", "CONTENT_LENGTH=7"}, "a=1&b=2tail", 0, 0, 3, 1, 7, "tail"},
        // HEAD reads nothing, whatever the length says.
        {{"REQUEST_METHOD=HEAD", "CONTENT_LENGTH=4"}, "body", 0, 0, 2, 1, 0, "body"},
        // Without a valid length, up to the end of the input, over several pieces.
        {{"REQUEST_METHOD=PUT", "CONTENT_LENGTH=12a"}, big, 0, 0, 4, 0, 200000, ""},
        {{"REQUEST_METHOD=BREW", "CONTENT_LENGTH=-1"}, "", 0, 0, 0, 0, 0, ""},
        // A length at the maximum is refused before a byte is read; one below it is read.
        {{"REQUEST_METHOD=POST", "CONTENT_LENGTH=4096"}, big, 4096, -1, 3, 1, 0, big},
        {{"REQUEST_METHOD=POST", "CONTENT_LENGTH=4095"},
         big,
         4096,
         0,
         3,
         1,
         4095,
         big.substr(4095)},
        // Without a length the maximum stops the reading (after a piece of unknown size).
        {{"REQUEST_METHOD=POST"}, big, 4096, -1, 3, 0, 0, "*"},
        // A body that ends before its length is refused.
        {{"REQUEST_METHOD=POST", "CONTENT_LENGTH=10"}, "short", 0, -1, 3, 1, 5, ""},
        {{}, "", 0, 0, 0, 0, 0, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.m_environment.empty() ? "(empty)" : row.m_environment[0]);
        Environment environment(row.m_environment);
        tarvik_cgi_t *cgi = tarvik_open_cgi(1, ARGV, environment.get());
        ASSERT_NE(cgi, nullptr);
        cgi->m_max_body_size = row.m_maximum;
        std::string unread;
        std::string errors =
            capture_stderr([&] { EXPECT_EQ(incoming(cgi, row.m_input, &unread), row.m_result); });
        EXPECT_EQ(cgi->m_method_index, row.m_method_index);
        EXPECT_EQ(cgi->m_content_length_valid, row.m_valid);
        EXPECT_EQ(cgi->m_in_size, row.m_in_size);
        EXPECT_EQ(tarvik_get_buffer_size(cgi->m_request_body), row.m_in_size);
        if (row.m_maximum != 0 && row.m_result != 0) {
            EXPECT_NE(errors.find("overflow entity body size ("), std::string::npos) << errors;
            EXPECT_NE(errors.find(">=4096) !\n"), std::string::npos) << errors;
        }
        if (row.m_unread == "*") {
            EXPECT_LT(unread.size(), big.size());
        } else if (row.m_unread.size() < 100) {
            EXPECT_EQ(unread, row.m_unread);
        } else {
            EXPECT_EQ(unread.size(), row.m_unread.size());
        }
        tarvik_close_cgi(cgi);
    }
}

TEST_F(CgiTest, ParametersFromQueryThenBody)
{
    Environment environment({"REQUEST_METHOD=POST", "QUERY_STRING=a=query&sp=one+two%21",
                             "CONTENT_LENGTH=16", "HTTP_USER_AGENT=ua/1",
                             "CONTENT_TYPE=application/x-www-form-urlencoded"});
    tarvik_cgi_t *cgi = tarvik_open_cgi(1, ARGV, environment.get());
    ASSERT_NE(cgi, nullptr);
    ASSERT_EQ(incoming(cgi, "a=body&b=body%3D"), 0);
    EXPECT_STREQ(tarvik_cgi_get_parameter(cgi, "a"), "query");
    EXPECT_STREQ(tarvik_cgi_get_parameter(cgi, "A"), "query");
    EXPECT_STREQ(tarvik_cgi_get_parameter(cgi, "b"), "body=");
    EXPECT_STREQ(tarvik_cgi_get_parameter(cgi, "sp"), "one two!");
    EXPECT_EQ(tarvik_cgi_get_parameter(cgi, "c"), nullptr);
    EXPECT_EQ(tarvik_cgi_get_parameter(nullptr, "a"), nullptr);
    EXPECT_STREQ(cgi->m_user_agent, "ua/1");
    EXPECT_STREQ(cgi->m_content_type, "application/x-www-form-urlencoded");
    tarvik_close_cgi(cgi);
}

// The response as written to descriptors 1 and 2 by a child.
Captured respond(std::vector<std::string> environment_strings,
                 const std::function<void(tarvik_cgi_t *)> &prepare)
{
    return run_in_child([&] {
        Environment environment(environment_strings);
        tarvik_cgi_t *cgi = tarvik_open_cgi(1, ARGV, environment.get());
        if (cgi == nullptr || incoming(cgi, "") != 0) {
            return 90;
        }
        prepare(cgi);
        int result = tarvik_cgi_outgoing(cgi);
        tarvik_close_cgi(cgi);
        return result == 0 ? 0 : 1;
    });
}

TEST_F(CgiTest, ResponseHeadersAndBody)
{
    Captured plain = respond({"REQUEST_METHOD=GET"}, [](tarvik_cgi_t *cgi) {
        tarvik_cgi_set_response_header(cgi, "Content-Type", "text/xml");
        tarvik_cgi_set_response_header(cgi, "X-Empty", nullptr);
        tarvik_push_puts(cgi->m_response_body, "<a/>\n");
        tarvik_push_puts(cgi->m_error, "note\n");
    });
    EXPECT_EQ(plain.status, 0);
    const std::string version = tarvik_get_version_string();
    const std::string head = "Content-Type: text/xml\r\nX-Empty: \r\nServer: tarvik_qvl/" +
                             version + " \r\nContent-Length: 5\r\nDate: ";
    EXPECT_EQ(plain.out.substr(0, head.size()), head) << plain.out;
    size_t end = plain.out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(plain.out.substr(end + 4), "<a/>\n");
    EXPECT_NE(plain.out.find(" GMT\r\n\r\n"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.err, "note\n");

    // A caller's Date (any case) and length stay alone; HEAD gets the headers only.
    Captured head_request = respond({"REQUEST_METHOD=HEAD"}, [](tarvik_cgi_t *cgi) {
        tarvik_cgi_set_response_header(cgi, "date", "Thu, 01 Jan 1970 00:00:00 GMT");
        tarvik_cgi_set_response_header(cgi, "SERVER", "other");
        tarvik_push_puts(cgi->m_response_body, "<body/>");
    });
    EXPECT_EQ(head_request.status, 0);
    EXPECT_EQ(head_request.out, "date: Thu, 01 Jan 1970 00:00:00 GMT\r\nSERVER: other\r\n"
                                "Content-Length: 7\r\n\r\n");

    // Without any header only the body goes out.
    Captured bare =
        respond({}, [](tarvik_cgi_t *cgi) { tarvik_push_puts(cgi->m_response_body, "raw"); });
    EXPECT_EQ(bare.out, "raw");
}

TEST_F(CgiTest, FileOutputHandler)
{
    char path[] = "/tmp/cgi_testXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string content(150000, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 7);
    }
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    auto serve = [](const char *name) {
        return respond({"REQUEST_METHOD=GET"}, [name](tarvik_cgi_t *cgi) {
            tarvik_cgi_set_response_header(cgi, "Content-Type", "application/octet-stream");
            cgi->m_output_handler = tarvik_cgi_file_output_handler;
            cgi->m_file_name = const_cast<char *>(name);
        });
    };
    Captured file = serve(path);
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(file.out,
              "Content-Type: application/octet-stream\r\nContent-Length: 150000\r\n\r\n" + content);
    Captured missing = serve("/nonexistent/file");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "can not open file \"/nonexistent/file\" !\n");
    Captured unnamed = serve(nullptr);
    EXPECT_EQ(unnamed.err, "filename not given !\n");
    unlink(path);
}

TEST_F(CgiTest, AccountsAndBasic)
{
    Environment environment(
        {"REQUEST_METHOD=GET", "SERVER_ADMIN=", "SERVER_ADDR=", "SERVER_NAME=box.local"});
    tarvik_cgi_t *cgi = tarvik_open_cgi(1, ARGV, environment.get());
    ASSERT_NE(cgi, nullptr);
    // No accounts: every request passes.
    EXPECT_EQ(tarvik::detail::cgi_digest_check(cgi, MINUTE), 0);
    EXPECT_EQ(cgi->m_header, nullptr);
    EXPECT_EQ(tarvik_cgi_new_account(cgi, "admin", "secret"), 0);
    EXPECT_EQ(tarvik_cgi_new_account(cgi, "admin", "secret"), 0);
    EXPECT_EQ(tarvik_cgi_new_account(cgi, "admin", "other"), 0);
    EXPECT_EQ(tarvik_cgi_new_account(nullptr, "a", "b"), -1);
    ASSERT_NE(cgi->m_account, nullptr);
    EXPECT_STREQ(cgi->m_account->m_password, "other") << "newest first";
    ASSERT_NE(cgi->m_account->m_next, nullptr);
    EXPECT_EQ(cgi->m_account->m_next->m_next, nullptr) << "the same account twice";
    // No credentials at all: the challenge, realm from the first non-empty server name.
    EXPECT_EQ(tarvik::detail::cgi_digest_check(cgi, MINUTE), -1);
    EXPECT_EQ(header(cgi, "Status"), "401 Unauthorized");
    char nonce[33];
    const char *realm = "box.local";
    tarvik::detail::cgi_nonce(realm, MINUTE, nonce);
    tarvik_md5_t context;
    tarvik_init_md5(&context);
    tarvik_md5_push(&context, realm, strlen(realm));
    std::string opaque = tarvik_md5_digest(&context, nullptr);
    for (char &c : opaque) {
        c = static_cast<char>(tolower(c));
    }
    EXPECT_EQ(header(cgi, "WWW-Authenticate"),
              std::string("Digest realm=\"box.local\", qop=\"auth\", nonce=\"") + nonce +
                  "\", opaque=\"" + opaque + "\", algorithm=\"MD5\"");
    tarvik_close_cgi(cgi);

    struct Row {
        const char *m_authorization;
        int m_result;
    } rows[] = {
        {"HTTP_AUTHORIZATION=Basic YWRtaW46c2VjcmV0", 0},   // admin:secret
        {"HTTP_AUTHORIZATION=bAsIc   YWRtaW46b3RoZXI=", 0}, // admin:other
        {"HTTP_AUTHORIZATION=Basic YWRtaW46c2VjcmV0Cg==", -1},
        {"HTTP_AUTHORIZATION=Basic YWRtaW4=", -1},             // no colon
        {"HTTP_AUTHORIZATION=Basic YWRtaW46", -1},             // empty password
        {"HTTP_AUTHORIZATION=Basic YWRtaW46c2VjcmV0AHg=", -1}, // NUL inside
        {"HTTP_AUTHORIZATION=Basic !!!!", -1},
        {"HTTP_AUTHORIZATION=Bearer YWRtaW46c2VjcmV0", -1},
        {"HTTP_AUTHORIZATION=", -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.m_authorization);
        Environment with({row.m_authorization});
        tarvik_cgi_t *request = tarvik_open_cgi(1, ARGV, with.get());
        ASSERT_NE(request, nullptr);
        tarvik_cgi_new_account(request, "admin", "secret");
        tarvik_cgi_new_account(request, "admin", "other");
        EXPECT_EQ(tarvik::detail::cgi_digest_check(request, MINUTE), row.m_result);
        EXPECT_EQ(header_count(request), row.m_result == 0 ? 0u : 2u);
        EXPECT_EQ(header(request, "WWW-Authenticate").find("stale"), std::string::npos);
        tarvik_close_cgi(request);
    }
}

std::string digest_header(const char *user, const char *password, const char *nonce,
                          const char *opaque = OPAQUE, const char *realm = REALM)
{
    char response[33];
    tarvik_http_digest("md5", user, realm, password, nonce, "0a4f113b", "GET",
                       "/cgi-bin/ps.cgi?x=1", "auth", nullptr, "00000001", response);
    std::string text = std::string("HTTP_AUTHORIZATION=Digest username=\"") + user +
                       "\", realm=\"" + realm + "\", nonce=\"" + nonce +
                       "\", uri=\"/cgi-bin/ps.cgi?x=1\", qop=auth, nc=00000001, "
                       "cnonce=\"0a4f113b\", response=\"" +
                       response + "\"";
    if (opaque != nullptr) {
        text += std::string(", opaque=\"") + opaque + "\"";
    }
    return text;
}

TEST_F(CgiTest, DigestWithTheNonceWindow)
{
    struct Row {
        std::string m_authorization;
        time_t m_now;
        int m_result;
        bool m_stale;
    } rows[] = {
        {digest_header("admin", "secret", NONCE), MINUTE, 0, false},
        {digest_header("admin", "secret", NONCE, nullptr), MINUTE + 30, 0, false},
        // Fresh through the minute of issue and the four after it.
        {digest_header("admin", "secret", NONCE), MINUTE + 5 * 60 - 1, 0, false},
        // Then a right answer is a replay: asked again, marked stale.
        {digest_header("admin", "secret", NONCE), MINUTE + 5 * 60, -1, true},
        // A nonce from the future, or one never issued.
        {digest_header("admin", "secret", NONCE), MINUTE - 60, -1, true},
        {digest_header("admin", "secret", "0123456789abcdef0123456789abcdef"), MINUTE, -1, true},
        // Wrong password, unknown user, opaque of another realm: no stale mark.
        {digest_header("admin", "Secret", NONCE), MINUTE, -1, false},
        {digest_header("root", "secret", NONCE), MINUTE, -1, false},
        {digest_header("admin", "secret", NONCE, "96614ec98aa0c0d2ee75796dced6df55"), MINUTE, -1,
         false},
        // An empty response, an unclosed quote, no parameters at all.
        {"HTTP_AUTHORIZATION=Digest username=admin, response=\"\"", MINUTE, -1, false},
        {"HTTP_AUTHORIZATION=Digest username=\"admin", MINUTE, -1, false},
        {"HTTP_AUTHORIZATION=Digest", MINUTE, -1, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.m_authorization);
        Environment environment({"REQUEST_METHOD=GET", "SERVER_ADMIN=admin@example.org",
                                 "SERVER_NAME=ignored", row.m_authorization});
        tarvik_cgi_t *cgi = tarvik_open_cgi(1, ARGV, environment.get());
        ASSERT_NE(cgi, nullptr);
        ASSERT_EQ(incoming(cgi, ""), 0);
        tarvik_cgi_new_account(cgi, "admin", "secret");
        EXPECT_EQ(tarvik::detail::cgi_digest_check(cgi, row.m_now), row.m_result);
        if (row.m_result != 0) {
            std::string challenge = header(cgi, "WWW-Authenticate");
            EXPECT_EQ(challenge.find("Digest realm=\"admin@example.org\""), 0u) << challenge;
            EXPECT_EQ(challenge.size() >= 12 &&
                          challenge.compare(challenge.size() - 12, 12, ", stale=true") == 0,
                      row.m_stale)
                << challenge;
        }
        tarvik_close_cgi(cgi);
    }
    // The public form asks the clock: a header made for this minute passes.
    char nonce[33];
    tarvik::detail::cgi_nonce(REALM, tarvik_time(nullptr), nonce);
    Environment now({"REQUEST_METHOD=GET", "SERVER_ADMIN=admin@example.org",
                     digest_header("admin", "secret", nonce)});
    tarvik_cgi_t *cgi = tarvik_open_cgi(1, ARGV, now.get());
    ASSERT_NE(cgi, nullptr);
    incoming(cgi, "");
    tarvik_cgi_new_account(cgi, "admin", "secret");
    EXPECT_EQ(tarvik_cgi_digest_check(cgi), 0);
    EXPECT_EQ(tarvik_cgi_unauthorization(cgi), 0);
    EXPECT_EQ(header(cgi, "Status"), "401 Unauthorized");
    tarvik_close_cgi(cgi);
    EXPECT_EQ(tarvik_cgi_digest_check(nullptr), -1);
    EXPECT_EQ(tarvik_cgi_incoming(nullptr), -1);
    EXPECT_EQ(tarvik_close_cgi(nullptr), 0);
}

} // namespace
