// FTP client engine: the control line splitter over any chunking, the passive reply parsers,
// and the engine against a scripted server on loopback (login rules, checking commands,
// passive and active data connections, aborts, downloads into a queue, an INI handle and a
// file, and replies that must not make it grow or hang).
#include "tarvik_test.hpp"

#include "detail/ftp.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using tarvik::detail::FtpLine;

class FtpTest : public TarvikTest {};

// ---- the line splitter ------------------------------------------------------------------

// Feeds text in pieces of the given size and collects the lines the splitter gives.
std::vector<std::string> split_lines(const std::string &text, size_t piece, bool *too_long)
{
    tarvik_ftp_t *ftp = tarvik_open_ftp();
    ftp->m_receive_queue = tarvik_open_buffer();
    std::vector<std::string> lines;
    *too_long = false;
    for (size_t at = 0; at < text.size() && !*too_long; at += piece) {
        tarvik_push_buffer(ftp->m_receive_queue, text.data() + at,
                           std::min(piece, text.size() - at));
        FtpLine result;
        while ((result = tarvik::detail::ftp_take_line(ftp)) == FtpLine::LINE) {
            lines.emplace_back(ftp->m_line, ftp->m_line_length);
        }
        *too_long = result == FtpLine::TOO_LONG;
    }
    ftp->m_receive_queue = tarvik_close_buffer(ftp->m_receive_queue);
    tarvik_close_ftp(ftp);
    return lines;
}

TEST_F(FtpTest, LineEndsInEveryChunking)
{
    const struct {
        std::string m_text;
        std::vector<std::string> m_lines;
    } rows[] = {
        {"230-Welcome\r\n230 Done\r\n", {"230-Welcome", "230 Done"}},
        {"a\nb\rc\r\nd\n\re\n", {"a", "b", "c", "d", "e"}},
        {"a\r\rb\n\n", {"a", "", "b", ""}}, // two CRs: two line ends
        {"a\r\n\r\nb\r\n", {"a", "", "b"}},
        {"220\r\n220 ok\r\n", {"220", "220 ok"}},
        {"x\x80\ry\r\n", {"x\x80\ry"}}, // a high byte makes the CR ordinary
        {"x\xc3\xa9\r\n", {"x\xc3\xa9"}},
    };
    for (const auto &row : rows) {
        for (size_t piece = 1; piece <= row.m_text.size(); ++piece) {
            bool too_long = false;
            EXPECT_EQ(split_lines(row.m_text, piece, &too_long), row.m_lines)
                << row.m_text << " in pieces of " << piece;
            EXPECT_FALSE(too_long);
        }
    }
}

TEST_F(FtpTest, LinesAreBoundedByTheBlock)
{
    bool too_long = false;
    std::string longest(TARVIK_FTP_BLOCK_SIZE, 'x');
    EXPECT_EQ(split_lines(longest + "\r\n", 4096, &too_long).size(), 1u);
    EXPECT_FALSE(too_long);
    EXPECT_TRUE(split_lines(longest + "y\r\n", 4096, &too_long).empty());
    EXPECT_TRUE(too_long);
    EXPECT_TRUE(split_lines(std::string(200000, 'z'), 65536, &too_long).empty());
    EXPECT_TRUE(too_long);
}

TEST_F(FtpTest, ReplyCodesAndPassiveReplies)
{
    EXPECT_EQ(tarvik::detail::ftp_reply_code("230 ok", 6), 230);
    EXPECT_EQ(tarvik::detail::ftp_reply_code("230 ", 4), 230);
    EXPECT_EQ(tarvik::detail::ftp_reply_code("230-more", 8), -1);
    EXPECT_EQ(tarvik::detail::ftp_reply_code("220", 3), -1);
    EXPECT_EQ(tarvik::detail::ftp_reply_code("2x0 no", 6), -1);
    EXPECT_EQ(tarvik::detail::ftp_reply_code(" 230 no", 7), -1);
    const struct {
        const char *m_text;
        int m_port;
    } pasv[] = {
        {"Entering Passive Mode (10,0,0,1,4,1)", 1025},
        {"Entering Passive Mode ( 127, 0, 0, 1, 200, 10 ).", 51210},
        {"(1,2,3,4,255,255)", 65535},
        {"Entering Passive Mode 10,0,0,1,4,1", -1}, // no parentheses
        {"(10,0,0,1,4,1", -1},
        {"(10,0,0,1,4,1,7)", -1}, // seven numbers
        {"(10,0,0,1,4)", -1},
        {"(10,0,0,1,256,1)", -1},
        {"(10,0,0,1,0,0)", -1}, // port 0
        {"(10,0,0,1,-4,1)", -1},
        {"(a,b,c,d,e,f)", -1},
        {"", -1},
    };
    for (const auto &row : pasv) {
        EXPECT_EQ(tarvik::detail::ftp_pasv_port(row.m_text), row.m_port) << row.m_text;
    }
    const struct {
        const char *m_text;
        int m_port;
    } epsv[] = {
        {"Entering Extended Passive Mode (|||6446|)", 6446},
        {"(|2|::1|6446|)", 6446},
        {"(|||65535|)", 65535},
        {"(|||70000|)", -1},
        {"(|||0|)", -1},
        {"(||6446|)", -1},
        {"(|||64x6|)", -1},
        {"no bars", -1},
        {"(|||)", -1},
    };
    for (const auto &row : epsv) {
        EXPECT_EQ(tarvik::detail::ftp_epsv_port(row.m_text), row.m_port) << row.m_text;
    }
    EXPECT_EQ(tarvik::detail::ftp_pasv_port(nullptr), -1);
    EXPECT_EQ(tarvik::detail::ftp_epsv_port(nullptr), -1);
}

// ---- a scripted server --------------------------------------------------------------------

int listen_on(const char *address, int port = 0)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &in.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int port_of(int fd)
{
    sockaddr_in in = {};
    socklen_t length = sizeof(in);
    getsockname(fd, reinterpret_cast<sockaddr *>(&in), &length);
    return ntohs(in.sin_port);
}

bool readable(int fd, int timeout_ms)
{
    pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, timeout_ms) == 1;
}

int accept_within(int listener, int timeout_ms)
{
    return readable(listener, timeout_ms) ? accept(listener, nullptr, nullptr) : -1;
}

// The server's side of the control connection, for one script.
struct Peer {
    int m_control = -1;
    std::vector<std::string> m_commands;

    void send(const std::string &text, bool byte_by_byte = false)
    {
        if (!byte_by_byte) {
            (void)!::send(m_control, text.data(), text.size(), MSG_NOSIGNAL);
            return;
        }
        for (char c : text) {
            (void)!::send(m_control, &c, 1, MSG_NOSIGNAL);
            usleep(200);
        }
    }
    // The next command line without its CR LF; "" when the client went away.
    std::string command()
    {
        std::string line;
        char c;
        while (readable(m_control, 10000) && read(m_control, &c, 1) == 1) {
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                m_commands.push_back(line);
                return line;
            }
            line += c;
        }
        return "";
    }
    // Reads commands until one starts with verb, answering the others with 200.
    std::string until(const std::string &verb)
    {
        for (std::string line = command(); !line.empty(); line = command()) {
            if (line.compare(0, verb.size(), verb) == 0) {
                return line;
            }
            send("200 ok\r\n");
        }
        return "";
    }
    // Greeting and an anonymous login (USER, PASS, TYPE).
    void greet_and_login()
    {
        send("220 scripted\r\n");
        until("USER");
        send("331 password\r\n");
        until("PASS");
        send("230 in\r\n");
        until("TYPE");
        send("200 binary\r\n");
    }
    // Answers PASV with a listener on 127.0.0.1 (announced as the address given) and
    // returns the listener.
    int pasv(const char *announced = "127,0,0,1")
    {
        until("PASV");
        const int listener = listen_on("127.0.0.1");
        const int port = port_of(listener);
        send("227 Entering Passive Mode (" + std::string(announced) + "," +
             std::to_string(port >> 8) + "," + std::to_string(port & 255) + ")\r\n");
        return listener;
    }
    // Sends data over a passive listener after the retrieval command, then 226.
    void serve(int listener, const std::string &data, const std::string &final_reply = "226 ok\r\n")
    {
        command(); // RETR, LIST, ...
        send("150 here it comes\r\n");
        const int fd = accept_within(listener, 10000);
        if (fd >= 0) {
            (void)!::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            close(fd);
        }
        close(listener);
        send(final_reply);
    }
    bool saw(const std::string &verb) const
    {
        for (const std::string &line : m_commands) {
            if (line.compare(0, verb.size(), verb) == 0) {
                return true;
            }
        }
        return false;
    }
};

class ScriptServer {
  public:
    explicit ScriptServer(std::function<void(Peer &)> script)
    {
        m_listener = listen_on("127.0.0.1");
        m_thread = std::thread([this, script] {
            m_peer.m_control = accept_within(m_listener, 10000);
            if (m_peer.m_control >= 0) {
                script(m_peer);
                // Let the client finish its last reads before the connection goes.
                readable(m_peer.m_control, 2000);
                close(m_peer.m_control);
            }
        });
    }
    ~ScriptServer()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        close(m_listener);
    }
    std::string url(const std::string &rest = "") const
    {
        return "ftp://127.0.0.1:" + std::to_string(port_of(m_listener)) + rest;
    }
    // Waits for the script to end; the commands it saw.
    const Peer &finish()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_peer;
    }

  private:
    int m_listener;
    Peer m_peer;
    std::thread m_thread;
};

tarvik_ftp_t *connected_client(const ScriptServer &server, const std::string &path = "/file")
{
    tarvik_ftp_t *ftp = tarvik_open_ftp();
    ftp->m_command_timeout = 5000;
    ftp->m_data_timeout = 5000;
    EXPECT_EQ(tarvik_ftp_connect(ftp, server.url(path).c_str(), 21), 0);
    return ftp;
}

// ---- the engine ---------------------------------------------------------------------------

TEST_F(FtpTest, GreetingSplitAtEveryByteAndContinuationLines)
{
    ScriptServer server([](Peer &peer) {
        peer.send("220-first line\n220-second\r220 ready\r\n", true);
        peer.until("NOOP");
        peer.send("200-a\r\n\r\n200\r\n200 ok\n\r", true);
        peer.until("QUIT");
        peer.send("221 bye\r\n");
    });
    tarvik_ftp_t *ftp = connected_client(server);
    EXPECT_EQ(ftp->m_state & TARVIK_FTP_STATE_GREETED, TARVIK_FTP_STATE_GREETED);
    EXPECT_EQ(tarvik_ftp_check(ftp), 0);
    EXPECT_STREQ(ftp->m_reply_text, "ok");
    tarvik_close_ftp(ftp);
    EXPECT_TRUE(server.finish().saw("QUIT"));
}

TEST_F(FtpTest, LoginRules)
{
    // No user anywhere: anonymous with the built-in password, then TYPE I.
    ScriptServer anonymous([](Peer &peer) { peer.greet_and_login(); });
    tarvik_ftp_t *ftp = connected_client(anonymous);
    EXPECT_EQ(tarvik_ftp_login(ftp, nullptr, nullptr, nullptr), 0);
    tarvik_close_ftp(ftp);
    const Peer &seen = anonymous.finish();
    EXPECT_EQ(seen.m_commands[0], "USER anonymous");
    EXPECT_EQ(seen.m_commands[1], "PASS xqv@");
    EXPECT_EQ(seen.m_commands[2], "TYPE I");

    // The URI's credentials; 530 without prompting fails at once.
    ScriptServer refused([](Peer &peer) {
        peer.send("220 x\r\n");
        peer.until("USER");
        peer.send("331 p\r\n");
        peer.until("PASS");
        peer.send("530 no\r\n");
        peer.until("QUIT");
        peer.send("221 bye\r\n");
    });
    ftp = tarvik_open_ftp();
    const std::string url = "ftp://joe:s%3Fcret@127.0.0.1:" + refused.url().substr(16);
    EXPECT_EQ(tarvik_ftp_connect(ftp, url.c_str(), 21), 0);
    EXPECT_EQ(tarvik_ftp_login(ftp, nullptr, nullptr, "A"), -1);
    tarvik_close_ftp(ftp);
    const Peer &tried = refused.finish();
    EXPECT_EQ(tried.m_commands[0], "USER joe");
    EXPECT_EQ(tried.m_commands[1].substr(0, 5), "PASS ");
    EXPECT_EQ(tried.m_commands.size(), 3u); // and QUIT, nothing more

    // 230 straight after USER needs no password; the type argument is sent.
    ScriptServer direct([](Peer &peer) {
        peer.send("220 x\r\n");
        peer.until("USER");
        peer.send("230 welcome\r\n");
        peer.until("TYPE");
        peer.send("504 no such type\r\n"); // any reply to TYPE is accepted
    });
    ftp = connected_client(direct);
    EXPECT_EQ(tarvik_ftp_login(ftp, "me", "pw", "A"), 0);
    tarvik_close_ftp(ftp);
    EXPECT_FALSE(direct.finish().saw("PASS"));
    EXPECT_EQ(direct.finish().m_commands[1], "TYPE A");
}

TEST_F(FtpTest, CheckingCommands)
{
    ScriptServer server([](Peer &peer) {
        peer.send("220 x\r\n");
        const char *replies[] = {
            "250 changed\r\n",                          // CWD
            "550 no\r\n",                               // CWD
            "257 \"/a \"quoted\" dir\" is current\r\n", // PWD
            "257 \"\" empty\r\n",                       // PWD
            "215 UNIX Type: L8\r\n",                    // SYST
            "213 size is 1234567890123\r\n",            // SIZE
            "213 none\r\n",                             // SIZE
            "550 no file\r\n",                          // SIZE
            "350 ready\r\n",
            "250 renamed\r\n", // RNFR RNTO
            "350 ready\r\n",
            "553 refused\r\n",                         // RNFR RNTO
            "200 utf8 on\r\n",                         // OPTS
            "250 deleted\r\n",                         // DELE
            "211-status\r\n 211 inner\r\n211 end\r\n", // STAT
        };
        for (const char *reply : replies) {
            if (peer.command().empty()) {
                return;
            }
            peer.send(reply);
        }
        peer.until("QUIT");
        peer.send("221 bye\r\n");
    });
    tarvik_ftp_t *ftp = connected_client(server, "/dir/file.bin");
    EXPECT_EQ(tarvik_ftp_chdir(ftp, "pub"), 0);
    EXPECT_EQ(tarvik_ftp_chdir(ftp, "nope"), -1);
    char *text = nullptr;
    ASSERT_EQ(tarvik_ftp_get_pwd(ftp, &text), 0);
    EXPECT_STREQ(text, "/a \"quoted\" dir");
    tarvik_free_tag(text, "test", 0);
    EXPECT_EQ(tarvik_ftp_get_pwd(ftp, &text), -1);
    ASSERT_EQ(tarvik_ftp_get_system(ftp, &text), 0);
    EXPECT_STREQ(text, "UNIX Type: L8");
    tarvik_free_tag(text, "test", 0);
    uint64_t size = 1;
    EXPECT_EQ(tarvik_ftp_get_size(ftp, nullptr, &size), 0);
    EXPECT_EQ(size, 1234567890123ull);
    EXPECT_EQ(tarvik_ftp_get_size(ftp, "x", &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(tarvik_ftp_get_size(ftp, "x", &size), -1);
    EXPECT_EQ(tarvik_ftp_rename(ftp, "a", "b"), 0);
    EXPECT_EQ(tarvik_ftp_rename(ftp, "a", "b"), -1);
    EXPECT_EQ(tarvik_ftp_set_option(ftp, "UTF8", "ON"), 0);
    EXPECT_EQ(tarvik_ftp_delete(ftp, "old"), 0);
    EXPECT_EQ(tarvik_ftp_stat(ftp, nullptr), 211);
    EXPECT_STREQ(ftp->m_reply_text, "end");
    // Arguments that would smuggle in a second command never reach the server.
    EXPECT_EQ(tarvik_ftp_cwd(ftp, "x\r\nDELE y"), -1);
    EXPECT_EQ(tarvik_ftp_user(ftp, nullptr), -1);
    tarvik_close_ftp(ftp);
    const Peer &seen = server.finish();
    EXPECT_EQ(seen.m_commands[5], "SIZE dir/file.bin"); // the URI path without its "/"
    EXPECT_FALSE(seen.saw("DELE y"));
}

// The passive reply's address is never used: the data connection goes to the control
// connection's peer, and a trap listening at the announced address stays untouched.
TEST_F(FtpTest, PassiveAddressIsIgnored)
{
    const int probe = listen_on("127.0.0.1");
    const int shared_port = port_of(probe);
    close(probe);
    const int trap = listen_on("127.0.0.2", shared_port);
    if (trap < 0) {
        GTEST_SKIP() << "127.0.0.2 is not usable here";
    }
    ScriptServer server([shared_port](Peer &peer) {
        peer.greet_and_login();
        peer.until("SIZE");
        peer.send("213 5\r\n");
        peer.until("PASV");
        const int listener = listen_on("127.0.0.1", shared_port);
        peer.send("227 Entering Passive Mode (127,0,0,2," + std::to_string(shared_port >> 8) + "," +
                  std::to_string(shared_port & 255) + ")\r\n");
        peer.serve(listener, "hello");
        peer.until("QUIT");
        peer.send("221 bye\r\n");
    });
    tarvik_buffer_t *queue = tarvik_open_buffer();
    EXPECT_EQ(tarvik_ftp_simple_download_to_buffer(0, server.url("/f").c_str(), queue, 0), 0);
    char data[8] = {};
    EXPECT_EQ(tarvik_pop_buffer(queue, data, sizeof(data)), 5u);
    EXPECT_STREQ(data, "hello");
    tarvik_close_buffer(queue);
    server.finish();
    EXPECT_FALSE(readable(trap, 0)) << "the trap listener was contacted";
    close(trap);
}

TEST_F(FtpTest, MalformedPassiveRepliesFail)
{
    const char *replies[] = {
        "227 Entering Passive Mode 127,0,0,1,4,1\r\n",
        "227 (127,0,0,1,4,1,9)\r\n",
        "227 (127,0,0,1,256,1)\r\n",
        "227 (127,0,0,1,0,0)\r\n",
        "229 Entering Extended Passive Mode (|||70000|)\r\n",
        "425 no\r\n",
    };
    for (const char *reply : replies) {
        ScriptServer server([reply](Peer &peer) {
            peer.send("220 x\r\n");
            peer.until("PASV");
            peer.send(reply);
            peer.until("QUIT");
            peer.send("221 bye\r\n");
        });
        tarvik_ftp_t *ftp = connected_client(server);
        EXPECT_EQ(tarvik_ftp_open_stream(ftp, 0, nullptr, "r"), -1) << reply;
        EXPECT_EQ(ftp->m_data_socket, -1);
        EXPECT_EQ(tarvik_ftp_open_stream(ftp, 0, nullptr, "x"), -1); // no such mode
        tarvik_close_ftp(ftp);
    }
}

// Active mode: the server connects to the announced address; a connection from elsewhere is
// turned away first.
TEST_F(FtpTest, ActiveModeAcceptsOnlyTheServer)
{
    ScriptServer server([](Peer &peer) {
        peer.send("220 x\r\n");
        const std::string port_line = peer.until("PORT");
        peer.send("200 port ok\r\n");
        unsigned h[6] = {};
        sscanf(port_line.c_str(), "PORT %u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &h[4],
               &h[5]);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(h[4] * 256 + h[5]));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        peer.command(); // RETR
        // An intruder from 127.0.0.2 first.
        const int intruder = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
        if (bind(intruder, reinterpret_cast<sockaddr *>(&from), sizeof(from)) == 0 &&
            connect(intruder, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0) {
            (void)!write(intruder, "INTRUDER", 8);
        }
        usleep(200000);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        peer.send("150 here\r\n");
        (void)!write(fd, "genuine", 7);
        close(fd);
        close(intruder);
        peer.send("226 done\r\n");
        peer.until("QUIT");
        peer.send("221 bye\r\n");
    });
    tarvik_ftp_t *ftp = tarvik_open_ftp();
    ftp->m_command_timeout = 5000;
    ftp->m_data_timeout = 5000;
    ASSERT_EQ(
        tarvik_ftp_connect(ftp, (server.url() + "/f").replace(0, 3, "ftp@active").c_str(), 21), 0);
    EXPECT_EQ(ftp->m_passive, 0);
    ASSERT_EQ(tarvik_ftp_open_stream(ftp, 0, nullptr, "r"), 0);
    char data[32] = {};
    size_t got = 0;
    ssize_t length;
    while ((length = tarvik_ftp_recv_stream(ftp, data + got, sizeof(data) - 1 - got, 5000)) > 0) {
        got += static_cast<size_t>(length);
    }
    EXPECT_STREQ(data, "genuine");
    EXPECT_EQ(ftp->m_bytes, 7u);
    EXPECT_EQ(tarvik_ftp_close_stream(ftp), 0);
    tarvik_close_ftp(ftp);
}

// 101 bytes into a queue of at most 100: the download fails and the transfer is aborted.
TEST_F(FtpTest, QueueLimitAbortsTheTransfer)
{
    ScriptServer server([](Peer &peer) {
        peer.greet_and_login();
        peer.until("SIZE");
        peer.send("213 101\r\n");
        const int listener = peer.pasv();
        peer.command(); // RETR
        peer.send("150 here\r\n");
        const int fd = accept_within(listener, 10000);
        (void)!write(fd, std::string(101, 'x').data(), 101);
        peer.until("ABOR");
        peer.send("426 aborted\r\n226 abort done\r\n");
        peer.until("NOOP");
        peer.send("200 ok\r\n");
        close(fd);
        close(listener);
        peer.until("QUIT");
        peer.send("221 bye\r\n");
    });
    tarvik_buffer_t *queue = tarvik_open_buffer();
    tarvik_md5_t md5;
    EXPECT_EQ(tarvik_ftp_simple_download_to_buffer_with_md5(0, server.url("/f").c_str(), queue, 100,
                                                            &md5),
              -1);
    tarvik_close_buffer(queue);
    EXPECT_TRUE(server.finish().saw("ABOR"));
}

TEST_F(FtpTest, DownloadsIntoAQueueAndAnIniHandle)
{
    const std::string text = "[box]\nname=\"living room\"\nchannels=42\n";
    ScriptServer server([&text](Peer &peer) {
        peer.greet_and_login();
        peer.until("SIZE");
        peer.send("550 no SIZE here\r\n"); // the size is then taken as 0
        peer.serve(peer.pasv(), text);
        peer.until("QUIT");
        peer.send("221 bye\r\n");
    });
    tarvik_ini_t *ini = tarvik_open_ini();
    tarvik_md5_t md5;
    ASSERT_EQ(
        tarvik_ftp_simple_download_to_ini_with_md5(0, server.url("/box.ini").c_str(), ini, 0, &md5),
        0);
    EXPECT_STREQ(tarvik_ini_get_value(ini, "box", "name", nullptr), "living room");
    EXPECT_STREQ(tarvik_ini_get_value(ini, "box", "channels", nullptr), "42");
    tarvik_md5_t expected;
    tarvik_init_md5(&expected);
    tarvik_md5_push(&expected, text.data(), text.size());
    EXPECT_STREQ(tarvik_md5_digest(&md5, nullptr), tarvik_md5_digest(&expected, nullptr));
    tarvik_close_ini(ini);
    EXPECT_EQ(server.finish().m_commands[3], "SIZE /box.ini");
}

class FtpFileTest : public FtpTest {
  protected:
    void SetUp() override
    {
        FtpTest::SetUp();
        char name[] = "/tmp/vexa-ftp-XXXXXX";
        m_directory = mkdtemp(name);
        m_target = m_directory + "/target.bin";
    }
    void TearDown() override
    {
        (void)!system(("rm -rf " + m_directory).c_str());
        FtpTest::TearDown();
    }
    std::string read_file(const std::string &path)
    {
        std::string data;
        const int fd = open(path.c_str(), O_RDONLY);
        char buffer[4096];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, buffer, sizeof(buffer))) > 0) {
            data.append(buffer, static_cast<size_t>(n));
        }
        if (fd >= 0) {
            close(fd);
        }
        return data;
    }
    bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
    void write_file(const std::string &path, const std::string &data)
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        (void)!write(fd, data.data(), data.size());
        close(fd);
    }

    std::string m_directory;
    std::string m_target;
};

// A transfer that breaks off leaves the old target as it was; with flag 32 nothing else
// either, without it the partial file waits to be resumed, and a resumed download asks for
// the rest with REST and puts the whole file in place.
TEST_F(FtpFileTest, PartialFilesAndResume)
{
    const std::string whole = std::string(150000, 'a') + std::string(50000, 'b');
    write_file(m_target, "old content");
    auto broken = [&whole](Peer &peer) {
        peer.greet_and_login();
        peer.until("SIZE");
        peer.send("213 " + std::to_string(whole.size()) + "\r\n");
        peer.serve(peer.pasv(), whole.substr(0, 150000), "426 connection lost\r\n");
        peer.until("QUIT");
        peer.send("221 bye\r\n");
    };
    {
        ScriptServer server(broken);
        EXPECT_EQ(tarvik_ftp_simple_download_to_file(TARVIK_FTP_REMOVE_ON_FAILURE,
                                                     server.url("/x").c_str(), m_target.c_str(),
                                                     0600),
                  -1);
    }
    EXPECT_EQ(read_file(m_target), "old content");
    EXPECT_FALSE(exists(m_target + ".part"));
    {
        ScriptServer server(broken);
        EXPECT_EQ(
            tarvik_ftp_simple_download_to_file(0, server.url("/x").c_str(), m_target.c_str(), 0600),
            -1);
    }
    EXPECT_EQ(read_file(m_target), "old content");
    EXPECT_EQ(read_file(m_target + ".part"), whole.substr(0, 150000));
    ScriptServer resumed([&whole](Peer &peer) {
        peer.greet_and_login();
        peer.until("SIZE");
        peer.send("213 " + std::to_string(whole.size()) + "\r\n");
        const int listener = peer.pasv();
        if (peer.command() != "REST 150000") {
            return;
        }
        peer.send("350 restarting\r\n");
        peer.serve(listener, whole.substr(150000));
        peer.until("QUIT");
        peer.send("221 bye\r\n");
    });
    tarvik_md5_t md5;
    EXPECT_EQ(tarvik_ftp_simple_download_to_file_with_md5(
                  TARVIK_FTP_RESUME, resumed.url("/x").c_str(), m_target.c_str(), 0640, &md5),
              0);
    EXPECT_EQ(read_file(m_target), whole);
    EXPECT_FALSE(exists(m_target + ".part"));
    struct stat status = {};
    stat(m_target.c_str(), &status);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    tarvik_md5_t expected;
    tarvik_init_md5(&expected);
    tarvik_md5_push(&expected, whole.data(), whole.size());
    EXPECT_STREQ(tarvik_md5_digest(&md5, nullptr), tarvik_md5_digest(&expected, nullptr));
}

TEST_F(FtpFileTest, EmptyFileAndMissingParents)
{
    ScriptServer empty([](Peer &peer) {
        peer.greet_and_login();
        peer.until("SIZE");
        peer.send("213 0\r\n");
        peer.serve(peer.pasv(), "");
        peer.until("QUIT");
        peer.send("221 bye\r\n");
    });
    EXPECT_EQ(
        tarvik_ftp_simple_download_to_file(0, empty.url("/e").c_str(), m_target.c_str(), 0644), 0);
    EXPECT_FALSE(exists(m_target));
    EXPECT_FALSE(exists(m_target + ".part"));
    const std::string deep = m_directory + "/a/b/c.bin";
    ScriptServer full([](Peer &peer) {
        peer.greet_and_login();
        peer.until("SIZE");
        peer.send("213 3\r\n");
        peer.serve(peer.pasv(), "abc");
        peer.until("QUIT");
        peer.send("221 bye\r\n");
    });
    EXPECT_EQ(tarvik_ftp_simple_download_to_file(TARVIK_FTP_MAKE_PARENTS, full.url("/e").c_str(),
                                                 deep.c_str(), 0644),
              0);
    EXPECT_EQ(read_file(deep), "abc");
}

// A 200 KB line, and a multi-line reply that never ends: the command fails in bounded time
// and memory, and the handle stays usable for a new connection.
TEST_F(FtpTest, OversizedRepliesFail)
{
    for (int variant = 0; variant < 2; ++variant) {
        ScriptServer server([variant](Peer &peer) {
            peer.send("220 x\r\n");
            peer.until("NOOP");
            if (variant == 0) {
                peer.send(std::string(200000, 'x') + "\r\n200 ok\r\n");
            } else {
                const std::string line = "200-" + std::string(1000, 'y') + "\r\n";
                std::string many;
                for (int n = 0; n < 200; ++n) {
                    many += line;
                }
                for (int round = 0; round < 20; ++round) {
                    if (::send(peer.m_control, many.data(), many.size(), MSG_NOSIGNAL) <= 0) {
                        break;
                    }
                }
            }
        });
        tarvik_ftp_t *ftp = connected_client(server);
        const size_t peak_before = tarvik_get_alloc_peak();
        EXPECT_EQ(tarvik_ftp_noop(ftp), -1) << variant;
        EXPECT_EQ(ftp->m_state & TARVIK_FTP_STATE_CONNECTED, 0u);
        EXPECT_LT(tarvik_get_alloc_peak() - peak_before, 1024u * 1024u);
        EXPECT_EQ(tarvik_ftp_noop(ftp), -1); // the connection is given up
        tarvik_close_ftp(ftp);
    }
}

TEST_F(FtpTest, NullHandleAndClosedConnection)
{
    EXPECT_EQ(tarvik_close_ftp(nullptr), nullptr);
    EXPECT_EQ(tarvik_ftp_connect(nullptr, "ftp://127.0.0.1/", 21), -1);
    EXPECT_EQ(tarvik_ftp_noop(nullptr), -1);
    EXPECT_EQ(tarvik_ftp_login(nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(tarvik_ftp_recv_stream(nullptr, nullptr, 0, 0), -1);
    tarvik_ftp_t *ftp = tarvik_open_ftp();
    EXPECT_EQ(ftp->m_command_timeout, 24000);
    EXPECT_EQ(ftp->m_data_timeout, 60000);
    EXPECT_EQ(ftp->m_login_retry, 1);
    EXPECT_EQ(ftp->m_passive, 1);
    EXPECT_EQ(ftp->m_reply_code, -1);
    EXPECT_EQ(tarvik_ftp_noop(ftp), -1);
    EXPECT_EQ(tarvik_ftp_connect(ftp, "ftp:///nohost", 21), -1);
    EXPECT_EQ(tarvik_ftp_connect(ftp, "not a uri", 21), -1);
    // A refused connection leaves the handle disconnected and reusable.
    const int probe = listen_on("127.0.0.1");
    const std::string url = "ftp://127.0.0.1:" + std::to_string(port_of(probe)) + "/";
    close(probe);
    EXPECT_EQ(tarvik_ftp_connect(ftp, url.c_str(), 21), -1);
    EXPECT_EQ(ftp->m_state, 0u);
    tarvik_close_ftp(ftp);
}

} // namespace
