// Calls in process, and through a real socket to a Server.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "../src/framing.h"
#include "channel/channel.h"
#include "kernel/scoped_env.h"
#include "channel/server.h"

namespace {

using channel::CallError;
using channel::Json;

// Registers four handlers, one for each way a call can end: a result, a CallError, another C++
// exception, and arguments of the wrong shape. The fixture's constructor runs it for each test, so
// the same names are registered repeatedly within one process.
void RegisterTestCalls() {
    channel::RegisterHandler("test.whoami", [](host::HostBinding& h, const Json& args) {
        // The handler runs bound to its host, as platform routines expect.
        EXPECT_EQ(host::Current(), &h);
        return Json{{"host", h.name}, {"echo", args}};
    });
    channel::RegisterHandler("test.refuse", [](host::HostBinding&, const Json&) -> Json {
        // A CallError is the handler's own verdict: code 5 and the text must reach the caller
        // unchanged, in process and over the socket.
        throw CallError(5, "not for you");
    });
    channel::RegisterHandler("test.throw", [](host::HostBinding&, const Json&) -> Json {
        throw std::runtime_error("it broke");
    });
    // With the empty object the in-process test passes, at() throws the JSON library's own
    // exception. That must come back as an invalid parameter, not as the general failure
    // test.throw ends in.
    channel::RegisterHandler("test.badargs", [](host::HostBinding&, const Json& args) -> Json {
        return args.at("missing").get<int>();
    });
}

// Saves and restores one environment variable.
using kernel_testing::EnvVar;

// mkdtemp fills in the X's in place, so it needs the string's own writable buffer, and afterwards
// that string holds the real folder name.
std::filesystem::path TempFolder() {
    std::string templ = (std::filesystem::temp_directory_path() / "chantest-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return templ;
}

// No server is started here. The HostScope binds this thread to alpha, and Call then runs the
// handler directly with that host.
TEST(ChannelInProcess, BoundThreadsDispatchToTheirHost) {
    RegisterTestCalls();
    host::HostBinding alpha;
    alpha.name = "alpha";
    // Declared after alpha, so the thread is unbound before the host it points to is destroyed.
    host::HostScope scope(&alpha);
    EXPECT_EQ(channel::Call("test.whoami", {{"x", 1}})["host"], "alpha");

    // Each row is a call that must fail, with the code and a piece of the message to expect. The
    // message is searched rather than compared whole, so it may carry more, such as the JSON
    // library's own detail.
    struct Case {
        const char* call;
        uint32_t code;
        const char* text;
    } cases[] = {
        {"test.none", channel::kErrorInvalidFunction, "no call 'test.none'"},
        {"test.refuse", 5, "not for you"},
        {"test.throw", channel::kErrorGenFailure, "it broke"},
        {"test.badargs", channel::kErrorInvalidParameter, "bad arguments for 'test.badargs'"},
    };
    for (const auto& c : cases) {
        try {
            channel::Call(c.call, Json::object());
            ADD_FAILURE() << c.call << " succeeded";
        } catch (const CallError& e) {
            EXPECT_EQ(e.code(), c.code) << c.call;
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
}

// LAB_SOCKET wins over LAB_DIR, and LAB_DIR wins over the built-in folder under /tmp.
TEST(ChannelPaths, DefaultsFollowTheEnvironment) {
    {
        EnvVar dir("LAB_DIR", "/tmp/somewhere");
        EnvVar noSocket("LAB_SOCKET", std::nullopt);
        EXPECT_EQ(channel::DefaultSocketPath(), "/tmp/somewhere/labd.sock");
        // A second guard on a variable already guarded. Guards are destroyed in reverse order, so
        // this one puts back the unset state first, and noSocket then restores what the test began
        // with.
        EnvVar sock("LAB_SOCKET", "/run/x.sock");
        EXPECT_EQ(channel::DefaultSocketPath(), "/run/x.sock");
    }
    EnvVar noDir("LAB_DIR", std::nullopt);
    EnvVar noSocket("LAB_SOCKET", std::nullopt);
    // The folder's name ends in the user id, so two users on one machine get different defaults.
    EXPECT_EQ(channel::DefaultLabDir(), "/tmp/kaldo-lab-" + std::to_string(::getuid()));
}

// Gives each test two hosts and a socket path in a folder of its own. It starts no server, because
// some tests need the path while nothing listens there. Servers are locals of the test bodies, so
// they are gone before the hosts and the folder they use.
class ChannelServer : public ::testing::Test {
protected:
    ChannelServer() : folder(TempFolder()), socketPath((folder / "labd.sock").string()) {
        RegisterTestCalls();
        alpha.name = "alpha";
        beta.name = "beta";
    }
    ~ChannelServer() override {
        // The error_code form reports a failed removal without throwing, which a destructor must
        // not do.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    // An empty name selects alpha, the default host. Null means there is no such host, which a
    // caller sees as kErrorNotFound.
    host::HostBinding* Resolve(const std::string& name) {
        if (name.empty() || name == "alpha") return &alpha;
        if (name == "beta") return &beta;
        return nullptr;
    }
    std::unique_ptr<channel::Server> Start() {
        // The resolver keeps a pointer to the fixture, so the server must not outlive it.
        return std::make_unique<channel::Server>(socketPath, [this](const std::string& n) { return Resolve(n); });
    }

    // folder must stay declared before socketPath: members are initialised in declaration order,
    // and socketPath is built from folder.
    std::filesystem::path folder;
    std::string socketPath;
    host::HostBinding alpha, beta;
};

// This thread is bound to no host, so Call goes through the socket and LAB_HOST picks the host.
TEST_F(ChannelServer, RoundTripForTheNamedHostWithErrorsCarried) {
    auto server = Start();
    EnvVar sock("LAB_SOCKET", socketPath);
    {
        EnvVar h("LAB_HOST", "");
        // The bytes 0 and 255 and the non-ASCII letter would show a path that treats binary data
        // as text or text as plain ASCII.
        Json r = channel::Call("test.whoami", {{"bytes", Json::binary({0, 1, 2, 255})}, {"text", "é"}});
        EXPECT_EQ(r["host"], "alpha");  // no host named: the first one
        EXPECT_EQ(r["echo"]["bytes"].get_binary(), (std::vector<uint8_t>{0, 1, 2, 255}));
        EXPECT_EQ(r["echo"]["text"], "é");
    }
    EnvVar h("LAB_HOST", "beta");
    EXPECT_EQ(channel::Call("test.whoami", nullptr)["host"], "beta");
    try {
        channel::Call("test.refuse", nullptr);
        ADD_FAILURE();
    } catch (const CallError& e) {
        EXPECT_EQ(e.code(), 5u);
        EXPECT_STREQ(e.what(), "not for you");
    }
    EXPECT_THROW(channel::Call("test.throw", nullptr), CallError);
    // The connection survives errors and is reused.
    EXPECT_EQ(channel::Call("test.whoami", nullptr)["host"], "beta");
    // Five calls for two hosts, two of them failed, and still one open connection. The host
    // therefore goes with each call, not with the connection.
    EXPECT_EQ(server->OpenConnections(), 1u);

    EnvVar other("LAB_HOST", "gamma");
    try {
        channel::Call("test.whoami", nullptr);
        ADD_FAILURE();
    } catch (const CallError& e) {
        EXPECT_EQ(e.code(), channel::kErrorNotFound);
        EXPECT_NE(std::string(e.what()).find("'gamma'"), std::string::npos);
    }
}

TEST_F(ChannelServer, AStoppedLabGivesAClearErrorAndARestartedOneIsFoundAgain) {
    EnvVar sock("LAB_SOCKET", socketPath);
    try {
        channel::Call("test.whoami", nullptr);
        ADD_FAILURE();
    } catch (const CallError& e) {
        EXPECT_EQ(e.code(), channel::kErrorServerUnavailable);
        EXPECT_EQ(std::string(e.what()),
                  "cannot reach the lab at " + socketPath + " (is it running? start it with 'lab start')");
    }
    // The failed call above must leave nothing behind that keeps the next one from connecting.
    auto server = Start();
    EXPECT_EQ(channel::Call("test.whoami", nullptr)["host"], "alpha");
    server->Stop();
    EXPECT_FALSE(std::filesystem::exists(socketPath));
    // The connection kept from the earlier call is of no use once the server has stopped, so this
    // must fail rather than wait for a reply.
    EXPECT_THROW(channel::Call("test.whoami", nullptr), CallError);
    // Start() runs before the assignment destroys the old server, so the new socket file already
    // exists when the old destructor runs. After Stop that destructor must leave the path alone,
    // or the next call would find nothing to connect to.
    server = Start();
    EXPECT_EQ(channel::Call("test.whoami", nullptr)["host"], "alpha");
}

TEST_F(ChannelServer, StaleSocketIsReplacedButALiveLabOrAFileIsNot) {
    {
        // A socket file left by a lab that died.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socketPath.c_str());
        // bind creates the socket file, and closing the descriptor does not remove it. What
        // remains is a path that exists but refuses connections.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    auto server = Start();
    // A server that is still running must keep its path, so the second one throws instead of
    // taking it over.
    EXPECT_THROW(Start(), std::runtime_error);
    // The socket file must be gone before the next step, since a socket cannot be opened for
    // writing like a regular file.
    server.reset();
    std::ofstream(socketPath) << "not a socket";
    EXPECT_THROW(Start(), std::runtime_error);
    // Refusing to start is not enough: the file belongs to someone else and must still be there.
    EXPECT_TRUE(std::filesystem::exists(socketPath));
}

// Sends raw bytes and reads one reply frame.
Json RawExchange(const std::string& path, const std::vector<uint8_t>& bytes, bool* closedAfter) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // MSG_NOSIGNAL turns a connection closed by the server into an error return. Without it,
    // SIGPIPE would end the whole test program.
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    Json reply;
    std::string error;
    EXPECT_EQ(channel::detail::ReadFrame(fd, &reply, &error), channel::detail::ReadResult::Ok) << error;
    // recv gives 0 once the peer has closed, but waits while the connection stays open and silent.
    // Pass a pointer only where the server is expected to close.
    if (closedAfter) {
        char c;
        *closedAfter = ::recv(fd, &c, 1, 0) == 0;
    }
    ::close(fd);
    return reply;
}

TEST_F(ChannelServer, OversizedAndMalformedFramesGetErrorReplies) {
    auto server = Start();
    bool closed = false;
    // Without the top bit, which marks a detached frame, this length is still 0x7FFFFFFF, about 2
    // GiB. No body follows, so the server must answer from the length alone, and then it closes.
    Json r = RawExchange(socketPath, {0xFF, 0xFF, 0xFF, 0xFF}, &closed);
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["error"].get<std::string>().find("over the limit"), std::string::npos);
    EXPECT_TRUE(closed);

    // The length is right, 2 in little-endian order, so only the body is at fault.
    r = RawExchange(socketPath, {2, 0, 0, 0, 0xFF, 0xFF}, nullptr);  // not CBOR
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["code"], channel::kErrorInvalidData);

    std::vector<uint8_t> body = Json::to_cbor(Json{{"args", 1}});  // no "call"
    // Only the low byte of the length is filled in, which holds for bodies under 256 bytes. This
    // one has 7, giving 07 00 00 00.
    std::vector<uint8_t> frame = {static_cast<uint8_t>(body.size()), 0, 0, 0};
    frame.insert(frame.end(), body.begin(), body.end());
    r = RawExchange(socketPath, frame, nullptr);
    EXPECT_EQ(r["code"], channel::kErrorInvalidData);

    // The server still answers properly formed calls.
    EnvVar sock("LAB_SOCKET", socketPath);
    EXPECT_EQ(channel::Call("test.whoami", nullptr)["host"], "alpha");
}

// Waits, with a bound, until the server has no connection open.
bool AllClosed(const channel::Server& server) {
    // The steady clock is not moved by changes to the system time, so the wait keeps its 10 second
    // bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.OpenConnections() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Reads the count afresh, so a connection that closes just as the deadline passes still counts
    // as closed.
    return server.OpenConnections() == 0;
}

// Connects and sends nothing. The caller owns the descriptor and has to close it.
int RawConnect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

// A frame with its byte strings beside the header, written by hand: the
// length word with its top bit, the header's length, the header, the bytes.
std::vector<uint8_t> DetachedFrame(const std::vector<uint8_t>& header, const std::vector<uint8_t>& bytes,
                                   uint32_t headerLength) {
    // The length counts the header-length word, the header and the bytes, but not itself. For the
    // 31-byte header below with 3 bytes it is 4 + 31 + 3 = 38, sent with the top bit as 26 00 00
    // 80. headerLength is passed separately so that a test can state a false one.
    const auto n = static_cast<uint32_t>(4 + header.size() + bytes.size());
    std::vector<uint8_t> frame;
    for (uint32_t v : {n | 0x80000000u, headerLength})
        for (int k = 0; k < 4; ++k) frame.push_back(static_cast<uint8_t>(v >> (8 * k)));
    frame.insert(frame.end(), header.begin(), header.end());
    frame.insert(frame.end(), bytes.begin(), bytes.end());
    return frame;
}

TEST_F(ChannelServer, LargeByteStringsTravelBesideTheHeaderAndABadFrameLeavesTheStreamInStep) {
    auto server = Start();
    EnvVar sock("LAB_SOCKET", socketPath);
    // Larger than a socket's buffer, so that both sides go piece by piece.
    std::vector<uint8_t> big(3 * 1024 * 1024 + 7);
    // The first term repeats every 256 bytes; the second shifts the pattern every 4096. Bytes 0
    // and 256 are both 0 but byte 4096 is 1, so a lost or misplaced block shows up in the
    // comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    // Two byte strings of different sizes must be told apart on the way there and back, and the
    // number beside them must stay in the header.
    Json r = channel::Call("test.whoami", {{"a", Json::binary(big)}, {"b", Json::binary({1, 2})}, {"n", -3.5}});
    EXPECT_EQ(r["echo"]["a"].get_binary(), big);
    EXPECT_EQ(r["echo"]["b"].get_binary(), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(r["echo"]["n"], -3.5);

    // {"args": {"x": <3 bytes>}, "call": "test.whoami"} with "x" beside it.
    const std::vector<uint8_t> header = {0xA2, 0x64, 'a', 'r', 'g', 's', 0xA1, 0x61, 'x', 0x44, 3, 0, 0, 0,
                                         0x64, 'c', 'a', 'l', 'l', 0x6B, 't', 'e', 's', 't', '.', 'w', 'h', 'o', 'a', 'm', 'i'};
    const auto h = static_cast<uint32_t>(header.size());
    std::vector<uint8_t> wrongPlaceholder = header;
    wrongPlaceholder[9] = 0x43;  // a byte string of 3 bytes where its 4-byte length belongs
    // Dropping one zero byte keeps the header valid CBOR, now 30 bytes long, hence h - 1 below.
    // Only the width of the placeholder is wrong.
    wrongPlaceholder.erase(wrongPlaceholder.begin() + 13);
    // In each row the outer length matches what is sent, even where the contents disagree: a
    // header length of 1000, for example, in a frame of 38 bytes. That is what lets the server
    // skip a bad frame and find the next one.
    struct Case {
        const char* what;
        std::vector<uint8_t> frame;
        bool good;
    } cases[] = {
        {"well formed", DetachedFrame(header, {7, 8, 9}, h), true},
        {"bytes short of what the header says", DetachedFrame(header, {7, 8}, h), false},
        {"bytes beyond what the header says", DetachedFrame(header, {7, 8, 9, 10}, h), false},
        {"a header longer than its frame", DetachedFrame(header, {7, 8, 9}, 1000), false},
        {"a length that is not 4 bytes", DetachedFrame(wrongPlaceholder, {7, 8, 9}, h - 1), false},
        {"a header that is not CBOR", DetachedFrame({0xFF, 0xFF}, {7, 8, 9}, 2), false},
    };
    for (const Case& c : cases) {
        // The case, then a plain call on the same connection: it is answered
        // only if the case's frame was read to its end.
        std::vector<uint8_t> stream = c.frame;
        std::vector<uint8_t> body = Json::to_cbor(Json{{"call", "test.whoami"}, {"args", 42}});
        stream.insert(stream.end(), {static_cast<uint8_t>(body.size()), 0, 0, 0});
        stream.insert(stream.end(), body.begin(), body.end());
        const int fd = RawConnect(socketPath);
        ASSERT_EQ(::send(fd, stream.data(), stream.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stream.size()));
        Json first, second;
        std::string error;
        ASSERT_EQ(channel::detail::ReadFrame(fd, &first, &error), channel::detail::ReadResult::Ok) << c.what << error;
        if (c.good) {
            EXPECT_EQ(first["result"]["echo"]["x"].get_binary(), (std::vector<uint8_t>{7, 8, 9})) << first.dump();
        } else {
            EXPECT_EQ(first["code"], channel::kErrorInvalidData) << c.what << ": " << first.dump();
        }
        ASSERT_EQ(channel::detail::ReadFrame(fd, &second, &error), channel::detail::ReadResult::Ok) << c.what << error;
        // 42 comes from the plain call, so this reply cannot be mistaken for one to the case
        // before it.
        EXPECT_EQ(second["result"]["echo"], 42) << c.what << ": " << second.dump();
        ::close(fd);
    }
}

// The limits are cut to 100 ms and two connections, so that each of them is reached quickly.
TEST_F(ChannelServer, IdleAndStalledConnectionsAreClosedAndTheProgramReconnects) {
    channel::Server::Limits limits;
    limits.idleMs = 100;
    limits.frameMs = 100;
    limits.maxConnections = 2;
    channel::Server server(socketPath, [this](const std::string& n) { return Resolve(n); }, limits);
    EnvVar sock("LAB_SOCKET", socketPath);
    EXPECT_EQ(channel::Call("test.whoami", nullptr)["host"], "alpha");
    // Waiting here makes sure the next call really meets a connection the server has closed.
    ASSERT_TRUE(AllClosed(server)) << "the idle connection stays open";
    // The program's kept connection was closed; the next call opens another.
    EXPECT_EQ(channel::Call("test.whoami", nullptr)["host"], "alpha");
    ASSERT_TRUE(AllClosed(server));

    // Three places for a client to stall: before a frame, inside the length word, and inside the
    // body. The last length is 0x04000000, which is 64 MiB; it must end in a timeout, so the
    // length itself is accepted.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"nothing", {}},
        {"half a length", {0x10, 0x00}},
        {"a length announcing 64 MiB and two bytes", {0x00, 0x00, 0x00, 0x04, 0xA1, 0x64}},
    };
    for (const Case& c : cases) {
        const int fd = RawConnect(socketPath);
        if (!c.bytes.empty()) ::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
        Json reply;
        std::string error;
        // Blocks until the server's limit runs out. The server explains itself with a timeout
        // reply before it closes.
        EXPECT_EQ(channel::detail::ReadFrame(fd, &reply, &error), channel::detail::ReadResult::Ok) << c.what << error;
        EXPECT_EQ(reply["code"], channel::kErrorTimeout) << c.what << reply.dump();
        char byte;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << c.what << ": closed after the reply";
        ::close(fd);
    }
    // Both places must be free again before the connection limit is tested.
    ASSERT_TRUE(AllClosed(server));

    // Two connections at most: the third is refused with a reason.
    const int a = RawConnect(socketPath), b = RawConnect(socketPath);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // connect can succeed before the server has accepted the connection. Without this wait the
    // call below might take one of the two places itself.
    while (server.OpenConnections() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    try {
        channel::Call("test.whoami", nullptr);
        ADD_FAILURE() << "a third connection was served";
    } catch (const CallError& e) {
        EXPECT_EQ(e.code(), channel::kErrorReqNotAccepted) << e.what();
    }
    ::close(a);
    ::close(b);
}

// Each pair of equal failures must print one line, while both calls still throw.
TEST_F(ChannelServer, AProgramSaysOnceOnStandardErrorWhichLabOrHostItCannotReach) {
    EnvVar sock("LAB_SOCKET", socketPath);
    EnvVar host("LAB_HOST", "gamma");
    testing::internal::CaptureStderr();
    EXPECT_THROW(channel::Call("test.whoami", nullptr), CallError);
    EXPECT_THROW(channel::Call("test.whoami", nullptr), CallError);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, std::string(program_invocation_short_name) + ": cannot reach the lab at " + socketPath +
                        " (is it running? start it with 'lab start')\n");

    // The lab can now be reached but does not know gamma. That is a different message, so having
    // printed the first must not silence it.
    auto server = Start();
    testing::internal::CaptureStderr();
    EXPECT_THROW(channel::Call("test.whoami", nullptr), CallError);
    EXPECT_THROW(channel::Call("test.whoami", nullptr), CallError);
    said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, std::string(program_invocation_short_name) + ": the lab has no host named 'gamma' (the lab at " +
                        socketPath + "; LAB_HOST names the host)\n");

    // A failure of the call itself is the program's to report.
    EnvVar alpha("LAB_HOST", "alpha");
    testing::internal::CaptureStderr();
    // Lab and host are both found here, so the error goes to the caller alone and nothing is
    // printed.
    EXPECT_THROW(channel::Call("test.refuse", nullptr), CallError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ChannelServer, ManyThreadsShareTheConnectionAndManyClientsTheServer) {
    auto server = Start();
    EnvVar sock("LAB_SOCKET", socketPath);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // The number differs for each thread and round, such as 3007 for thread 3 in round
                // 7. A reply handed to the wrong thread would not match and would not be counted.
                Json r = channel::Call("test.whoami", {{"n", t * 1000 + i}});
                if (r["echo"]["n"] == t * 1000 + i) ++good;
            }
        });
    }
    // Separate connections of their own, as other processes would have.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // A raw frame does not pass through Call, so it names its host itself and LAB_HOST
            // plays no part.
            std::vector<uint8_t> body = Json::to_cbor(Json{{"host", "beta"}, {"call", "test.whoami"}, {"args", 7}});
            std::vector<uint8_t> frame = {static_cast<uint8_t>(body.size()), 0, 0, 0};
            frame.insert(frame.end(), body.begin(), body.end());
            // RawExchange connects anew each time, so these four threads make 80 short connections
            // while the shared one is busy.
            for (int i = 0; i < 20; ++i)
                if (RawExchange(socketPath, frame, nullptr)["result"]["host"] == "beta") ++good;
        });
    }
    // The threads use good and socketPath by reference, so they must all have finished before the
    // count is read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 8 * 50 + 4 * 20);
    // Stop must return without waiting for the client to hang up.
    server->Stop();  // with the process's connection still open
}

}  // namespace
