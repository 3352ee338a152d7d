// afget against servers of our own that misbehave on purpose: silent ones,
// ones that ignore or cut ranges, a file that changes under a download,
// redirects with dot segments, Basic credentials; and what it leaves on disk
// and on the terminal. curl runs beside it where the two should agree.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/harness.h"
#include "common/isolated_network.h"
#include "proxy/proxy_servers.h"
#include "tools/tool_runner.h"

namespace asynframe::tools_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t file_size = 3 * 1024 * 1024 + 777;

std::string header_of(const std::string& request, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = request.find(key);
    if (at == std::string::npos) return {};
    const std::size_t begin = at + key.size();
    return request.substr(begin, request.find("\r\n", begin) - begin);
}

// Reads one request head; empty when the peer went away first.
std::string read_request(int fd) {
    std::string request;
    char c = 0;
    while (request.find("\r\n\r\n") == std::string::npos) {
        if (!proxy_test::read_exactly(fd, &c, 1)) return {};
        request += c;
    }
    return request;
}

// A file as a plain server hands it out: HEAD, GET, single ranges, If-Range.
std::string file_answer(const std::string& request, const std::string& body, const std::string& etag,
                        bool ranges = true) {
    const bool head = request.rfind("HEAD", 0) == 0;
    std::string status = "200 OK", extra;
    std::size_t first = 0, last = body.size() - 1;
    const std::string range = header_of(request, "Range"), if_range = header_of(request, "If-Range");
    if (ranges && !range.empty() && (if_range.empty() || if_range == etag)) {
        const std::size_t dash = range.find('-');
        first = std::stoull(range.substr(6, dash - 6));
        if (dash + 1 < range.size()) last = std::min<std::size_t>(std::stoull(range.substr(dash + 1)), last);
        status = "206 Partial Content";
        extra = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                std::to_string(body.size()) + "\r\n";
    }
    std::string answer = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(last - first + 1) +
                         "\r\n" + extra + (ranges ? "Accept-Ranges: bytes\r\n" : "") +
                         (etag.empty() ? "" : "ETag: " + etag + "\r\n") + "Connection: close\r\n\r\n";
    if (!head) answer += body.substr(first, last - first + 1);
    return answer;
}

// A server whose every connection reads one request and sends what
// `answer` makes of it; every request is kept.
class scripted_http {
public:
    using script = std::function<std::string(const std::string& request, int fd)>;
    explicit scripted_http(script answer)
        : _server(std::make_unique<proxy_test::scripted_tcp_server>([this, answer](int fd) {
              const std::string request = read_request(fd);
              if (request.empty()) return;
              {
                  std::lock_guard<std::mutex> guard(_lock);
                  _requests.push_back(request);
              }
              const std::string reply = answer(request, fd);
              proxy_test::write_all(fd, reply.data(), reply.size());
          })) {}
    std::string base() const { return "http://127.0.0.1:" + std::to_string(_server->port()); }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> guard(_lock);
        return _requests;
    }
    std::size_t count(const std::string& words) {
        std::size_t n = 0;
        for (const std::string& each : requests()) n += each.find(words) != std::string::npos;
        return n;
    }

private:
    std::mutex _lock;
    std::vector<std::string> _requests;
    std::unique_ptr<proxy_test::scripted_tcp_server> _server;
};

std::uint64_t range_start(const std::string& request) {
    const std::string range = header_of(request, "Range");
    return range.empty() ? 0 : std::stoull(range.substr(6));
}

std::uint64_t range_end(const std::string& request) {
    const std::string range = header_of(request, "Range");
    return range.empty() ? 0 : std::stoull(range.substr(range.find('-') + 1));
}

class AfgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        _folder = fs::temp_directory_path() / ("afget-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(_folder);
        fs::create_directories(out());
        _body = random_bytes(file_size, 11);
    }
    void TearDown() override { fs::remove_all(_folder); }

    std::string folder() const { return _folder.string(); }
    std::string out() const { return folder() + "/out"; }
    std::string output(const std::string& name) const { return out() + "/" + name; }

    run_result afget(std::vector<std::string> args, std::chrono::milliseconds limit = 60s) {
        args.insert(args.begin(), {"--progress", "none"});
        return run_tool(AFGET_PATH, args, {}, limit);
    }

    void expect_saved(const std::string& name, const std::string& expected) {
        expect_saved_file(output(name), expected);
    }

    fs::path _folder;
    std::string _body;
};

bool has(const std::string& text, const std::string& words) { return text.find(words) != std::string::npos; }

// ---- time-outs ---------------------------------------------------------------------------

TEST_F(AfgetTest, GivesUpOnServersThatStaySilent) {
    // Accepts, reads the request, never answers.
    scripted_http silent([](const std::string&, int fd) {
        proxy_test::drain(fd, 10000);
        return std::string();
    });
    const auto begun = std::chrono::steady_clock::now();
    run_result quiet = afget({"--timeout", "0.5", "--retry", "1", "-o", output("quiet.bin"), silent.base() + "/f"}, 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 8s);
    EXPECT_EQ(quiet.code, 4) << quiet.err;
    EXPECT_TRUE(has(lines_of(quiet.err).back(), "no data from")) << quiet.err;
    EXPECT_TRUE(has(quiet.err, "trying again")) << quiet.err;
    EXPECT_EQ(silent.count("HEAD /f"), 2u);
    EXPECT_FALSE(fs::exists(output("quiet.bin.part")));

    // A listener whose queue is full: the connection is never made.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(filler);
    }
    const std::string port = std::to_string(ntohs(address.sin_port));
    const auto dialled = std::chrono::steady_clock::now();
    run_result unanswered =
        afget({"--connect-timeout", "0.5", "--retry", "0", "-o", output("never.bin"), "http://127.0.0.1:" + port + "/f"},
              20s);
    EXPECT_LT(std::chrono::steady_clock::now() - dialled, 5s);
    EXPECT_EQ(unanswered.code, 4) << unanswered.err;
    EXPECT_TRUE(has(unanswered.err, "timed out after 0.5 s")) << unanswered.err;
    for (int each : fillers) ::close(each);
    ::close(listener);

    // Interrupted before anything arrived: nothing to resume, and no such claim.
    background_tool waiting(AFGET_PATH, {"--progress", "none", "-o", output("stopped.bin"), silent.base() + "/f"},
                            folder() + "/stopped.log");
    ASSERT_TRUE(harness::wait_until([&] { return silent.count("HEAD /f") == 3; }, harness::short_pause, 10s));
    EXPECT_EQ(waiting.stop(SIGINT), 130);
    const std::string said = read_file(folder() + "/stopped.log");
    EXPECT_TRUE(has(said, "interrupted")) << said;
    EXPECT_FALSE(has(said, "resume")) << said;
}

// ---- the record beside the part ----------------------------------------------------------

TEST_F(AfgetTest, ChecksItsRecordAndTheFilesValidator) {
    std::atomic<int> version{1};
    const std::string second = random_bytes(file_size, 12);
    std::atomic<int> heads{0};
    scripted_http server([&](const std::string& request, int) {
        // The first HEAD of a run may see the old file; the GETs after it see the new one.
        if (request.rfind("HEAD", 0) == 0 && heads++ == 0 && version == 3)
            return file_answer(request, _body, "\"v1\"");
        return version == 1 ? file_answer(request, _body, "\"v1\"") : file_answer(request, second, "\"v2\"");
    });
    const std::string address = server.base() + "/f.bin";
    const std::string part = output("f.bin.part"), state = part + ".state";
    const std::string half = _body.substr(0, file_size / 2);
    auto prepare = [&](const std::string& record) {
        std::string content = half + std::string(file_size - half.size(), '\0');
        write_file(part, content);
        write_file(state, record);
    };
    const std::string size = std::to_string(file_size), middle = std::to_string(file_size / 2);

    // Ranges that leave a hole, and ranges that overlap: neither is trusted.
    for (const std::string& record :
         {"afget-state-2 " + size + "\nvalidator \"v1\"\n0 100 100\n200 " + size + " 0\n",
          "afget-state-2 " + size + "\nvalidator \"v1\"\n0 " + size + " " + middle + "\n0 " + size + " " + middle + "\n",
          "afget-state-2 " + size + "\n0 " + size + " " + std::to_string(file_size + 5) + "\n"}) {
        prepare(record);
        run_result run = afget({"-o", output("f.bin"), address});
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_TRUE(has(run.err, "does not describe the file; starting over")) << run.err;
        EXPECT_FALSE(has(run.err, "resuming")) << run.err;
        expect_saved("f.bin", _body);
        fs::remove(output("f.bin"));
    }

    // An older record without a validator that checks out is resumed; the
    // range asked for is the rest, guarded by the validator of now.
    prepare("afget-state-1 " + size + "\n0 " + size + " " + middle + "\n");
    run_result old = afget({"-o", output("f.bin"), address});
    ASSERT_EQ(old.code, 0) << old.err;
    EXPECT_TRUE(has(old.err, "resuming")) << old.err;
    expect_saved("f.bin", _body);
    EXPECT_TRUE(has(server.requests().back(), "Range: bytes=" + middle + "-")) << server.requests().back();
    EXPECT_TRUE(has(server.requests().back(), "If-Range: \"v1\"")) << server.requests().back();
    fs::remove(output("f.bin"));

    // The file changed: the HEAD says so at once.
    version = 2;
    prepare("afget-state-2 " + size + "\nvalidator \"v1\"\n0 " + size + " " + middle + "\n");
    run_result changed = afget({"-o", output("f.bin"), address});
    ASSERT_EQ(changed.code, 0) << changed.err;
    EXPECT_TRUE(has(changed.err, "it changed on the server; starting over")) << changed.err;
    expect_saved("f.bin", second);
    fs::remove(output("f.bin"));

    // It changed between the HEAD and the GET: the If-Range GET gets the
    // whole new file (200), and the download starts over instead of splicing.
    version = 3;
    heads = 0;
    prepare("afget-state-2 " + size + "\nvalidator \"v1\"\n0 " + size + " " + middle + "\n");
    run_result raced = afget({"-o", output("f.bin"), address});
    ASSERT_EQ(raced.code, 0) << raced.err;
    EXPECT_TRUE(has(raced.err, "starting over")) << raced.err;
    expect_saved("f.bin", second);
}

TEST_F(AfgetTest, KeepsItsRecordCurrentAndLocksThePart) {
    fs::create_directories(folder() + "/www");
    write_file(folder() + "/www/f.bin", _body);
    afserve_server server(folder() + "/www", folder() + "/afserve.log");
    ASSERT_TRUE(server.ok());
    const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/f.bin";
    const std::string state = output("f.bin.part.state");

    // 3 MiB at 1 MiB/s: the record moves on while the download runs.
    background_tool slow(AFGET_PATH, {"--progress", "none", "-c", "2", "--limit", "1M", "-o", output("f.bin"), address},
                         folder() + "/slow.log");
    std::string seen;
    ASSERT_TRUE(harness::wait_until([&] {
        seen = read_file(state);
        return has(seen, "validator ") && !has(seen, " 0\n");
    }, harness::short_pause, 10s)) << seen;
    std::string later;
    ASSERT_TRUE(harness::wait_until([&] {
        later = read_file(state);
        return !later.empty() && later != seen;
    }, harness::short_pause, 3s)) << "the record did not move on: " << seen;

    // A second run on the same file stops at once.
    const auto begun = std::chrono::steady_clock::now();
    run_result second = afget({"-o", output("f.bin"), address}, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
    EXPECT_EQ(second.code, 1);
    EXPECT_TRUE(has(second.err, "in use by another afget run")) << second.err;

    EXPECT_EQ(slow.stop(SIGINT), 130);
    EXPECT_TRUE(has(read_file(folder() + "/slow.log"), "interrupted; run again to resume"));
    ASSERT_TRUE(fs::exists(output("f.bin.part")));
    run_result resumed = afget({"-o", output("f.bin"), address});
    ASSERT_EQ(resumed.code, 0) << resumed.err;
    EXPECT_TRUE(has(resumed.err, "resuming"));
    expect_saved("f.bin", _body);

    // A complete file stays unless told otherwise.
    run_result again = afget({"-o", output("f.bin"), address});
    EXPECT_EQ(again.code, 1);
    EXPECT_TRUE(has(again.err, "already exists; give --overwrite")) << again.err;
    EXPECT_FALSE(fs::exists(output("f.bin.part")));
    run_result replaced = afget({"--overwrite", "-o", output("f.bin"), address});
    ASSERT_EQ(replaced.code, 0) << replaced.err;
    expect_saved("f.bin", _body);
}

// ---- ranges that break ------------------------------------------------------------------

TEST_F(AfgetTest, TakesRangesUpWhereTheyStopped) {
    // Advertises ranges, then answers every GET with the whole file.
    scripted_http whole([&](const std::string& request, int) {
        return file_answer(request, _body, "", request.rfind("HEAD", 0) == 0);
    });
    run_result ignored = afget({"-c", "4", "-o", output("whole.bin"), whole.base() + "/f.bin"});
    ASSERT_EQ(ignored.code, 0) << ignored.err;
    expect_saved("whole.bin", _body);
    EXPECT_EQ(whole.count("GET /f.bin"), 4u);
    if (harness::program_installed("/usr/bin/curl")) {
        run_result curl = run_tool("/usr/bin/curl", {"-sS", "-o", output("curl.bin"), whole.base() + "/f.bin"});
        EXPECT_EQ(curl.code, 0);
        EXPECT_TRUE(read_file(output("curl.bin")) == read_file(output("whole.bin")));
    }

    // Every 206 carries at most 300 000 bytes, whatever was asked.
    scripted_http stingy([&](const std::string& request, int) {
        std::string asked = request;
        const std::uint64_t first = range_start(request);
        if (request.rfind("GET", 0) == 0) {
            const std::size_t at = asked.find("Range: bytes=");
            const std::size_t end = asked.find("\r\n", at);
            asked.replace(at, end - at, "Range: bytes=" + std::to_string(first) + "-" +
                                            std::to_string(std::min<std::uint64_t>(first + 299999, file_size - 1)));
        }
        return file_answer(asked, _body, "\"s\"");
    });
    run_result cut = afget({"-c", "4", "--retry", "0", "-o", output("short.bin"), stingy.base() + "/f.bin"});
    ASSERT_EQ(cut.code, 0) << cut.err;
    expect_saved("short.bin", _body);
    EXPECT_GE(stingy.count("GET /f.bin"), file_size / 300000);

    // The first answer for each range breaks off halfway; the next asks for
    // the rest only.
    std::mutex lock;
    std::set<std::uint64_t> broken;
    scripted_http flaky([&](const std::string& request, int) {
        std::string answer = file_answer(request, _body, "\"f\"");
        if (request.rfind("GET", 0) != 0) return answer;
        std::lock_guard<std::mutex> guard(lock);
        if (broken.insert(range_end(request)).second) answer.resize(answer.size() / 2);
        return answer;
    });
    run_result resets = afget({"-c", "3", "-o", output("flaky.bin"), flaky.base() + "/f.bin"});
    ASSERT_EQ(resets.code, 0) << resets.err;
    expect_saved("flaky.bin", _body);
    EXPECT_EQ(flaky.count("GET /f.bin"), 6u);

    // One range keeps failing: the others finish, and the record keeps them.
    const std::uint64_t doomed = file_size / 3;
    scripted_http failing([&](const std::string& request, int) {
        if (request.rfind("GET", 0) == 0 && range_start(request) == doomed)
            return std::string("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return file_answer(request, _body, "\"x\"");
    });
    run_result failed = afget({"-c", "3", "--retry", "1", "-o", output("failed.bin"), failing.base() + "/f.bin"});
    EXPECT_EQ(failed.code, 7) << failed.err;
    EXPECT_TRUE(has(lines_of(failed.err).back(), "HTTP 503")) << failed.err;
    EXPECT_TRUE(has(lines_of(failed.err).back(), "run again to resume")) << failed.err;
    EXPECT_EQ(failing.count("Range: bytes=" + std::to_string(doomed) + "-"), 2u);
    std::istringstream record(read_file(output("failed.bin.part.state")));
    std::string line;
    std::getline(record, line);
    EXPECT_EQ(line, "afget-state-2 " + std::to_string(file_size));
    std::getline(record, line);
    EXPECT_EQ(line, "validator \"x\"");
    int complete = 0, empty = 0;
    std::uint64_t start = 0, end = 0, done = 0;
    while (record >> start >> end >> done) (done == end - start ? complete : empty) += 1;
    EXPECT_EQ(complete, 2) << read_file(output("failed.bin.part.state"));
    EXPECT_EQ(empty, 1);
}

// ---- redirects and credentials ----------------------------------------------------------

TEST_F(AfgetTest, ResolvesRedirectsAndSendsCredentials) {
    const std::string expected = "Basic dXNlcjpwQHNz";  // user:p@ss
    scripted_http server([&](const std::string& request, int) {
        const std::string target = request.substr(request.find(' ') + 1, request.find(" HTTP/") - request.find(' ') - 1);
        if (target == "/a/b/start")
            return std::string("HTTP/1.1 302 Found\r\nLocation: ../f.bin?x=1#part\r\nContent-Length: 0\r\n\r\n");
        if (target == "/a/f.bin?x=1") return file_answer(request, _body, "\"r\"");
        if (target == "/private.bin") {
            if (header_of(request, "Authorization") != expected)
                return std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"t\"\r\n"
                                   "Content-Length: 0\r\nConnection: close\r\n\r\n");
            return file_answer(request, _body, "\"p\"");
        }
        return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    run_result moved = afget({"-c", "2", "-o", output("moved.bin"), server.base() + "/a/b/start"});
    ASSERT_EQ(moved.code, 0) << moved.err;
    expect_saved("moved.bin", _body);
    const std::string port = server.base().substr(server.base().rfind(':') + 1);

    run_result in_url = afget({"-o", output("url.bin"), "http://user:p%40ss@127.0.0.1:" + port + "/private.bin"});
    ASSERT_EQ(in_url.code, 0) << in_url.err;
    expect_saved("url.bin", _body);
    run_result by_option = afget({"--user", "user:p@ss", "-o", output("option.bin"), server.base() + "/private.bin"});
    ASSERT_EQ(by_option.code, 0) << by_option.err;
    expect_saved("option.bin", _body);
    run_result wrong = afget({"--user", "user:nope", "-o", output("wrong.bin"), server.base() + "/private.bin"});
    EXPECT_EQ(wrong.code, 7);
    EXPECT_TRUE(has(wrong.err, "refused the user name or password")) << wrong.err;
    run_result none = afget({"-o", output("none.bin"), server.base() + "/private.bin"});
    EXPECT_EQ(none.code, 7);
    EXPECT_TRUE(has(none.err, "asks for a user name and password")) << none.err;
    EXPECT_FALSE(fs::exists(output("wrong.bin.part")));
    EXPECT_FALSE(fs::exists(output("none.bin.part")));

    if (!harness::program_installed("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    const std::string curl = "/usr/bin/curl";
    run_result curl_moved = run_tool(curl, {"-sSfL", "-o", output("curl-moved.bin"), server.base() + "/a/b/start"});
    EXPECT_EQ(curl_moved.code, 0) << curl_moved.err;
    EXPECT_TRUE(read_file(output("curl-moved.bin")) == _body);
    run_result curl_user = run_tool(curl, {"-sSf", "-u", "user:p@ss", "-o", output("curl-user.bin"),
                                           server.base() + "/private.bin"});
    EXPECT_EQ(curl_user.code, 0);
    EXPECT_TRUE(read_file(output("curl-user.bin")) == _body);
    run_result curl_wrong = run_tool(curl, {"-sSf", "-u", "user:nope", "-o", "/dev/null", server.base() + "/private.bin"});
    EXPECT_NE(curl_wrong.code, 0);
}

// ---- where the bytes go -----------------------------------------------------------------

TEST_F(AfgetTest, SavesSeveralUrlsIntoAFolderOrToStandardOutput) {
    scripted_http server([&](const std::string& request, int) {
        if (request.find(" /missing") != std::string::npos)
            return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return file_answer(request, _body, "\"m\"");
    });
    run_result several = afget({"-o", out(), server.base() + "/one.bin", server.base() + "/missing.bin",
                                server.base() + "/two.bin"});
    EXPECT_EQ(several.code, 7) << several.err;
    EXPECT_TRUE(has(several.err, "HTTP 404")) << several.err;
    expect_saved("one.bin", _body);
    expect_saved("two.bin", _body);
    EXPECT_FALSE(fs::exists(output("missing.bin")));
    EXPECT_FALSE(fs::exists(output("missing.bin.part")));
    EXPECT_FALSE(fs::exists(out() + ".part"));

    const std::size_t before = server.requests().size();
    run_result piped = afget({"-c", "4", "-o", "-", server.base() + "/three.bin"});
    ASSERT_EQ(piped.code, 0) << piped.err;
    EXPECT_TRUE(piped.out == _body) << piped.out.size() << " bytes";
    EXPECT_FALSE(fs::exists("-"));
    EXPECT_FALSE(fs::exists("-.part"));
    EXPECT_EQ(server.requests().size() - before, 2u) << "one HEAD and one GET";
}

// ---- the terminal -----------------------------------------------------------------------

// tmux draws afget's bar in a real terminal: narrowed from 100 to 60 columns
// mid-download, the pane holds one progress line, within the width.
TEST_F(AfgetTest, ProgressFitsTheTerminalAndFollowsItsWidth) {
    if (!harness::program_installed("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
    fs::create_directories(folder() + "/www");
    write_file(folder() + "/www/a-file-with-a-long-name.bin", _body);
    afserve_server server(folder() + "/www", folder() + "/afserve.log");
    ASSERT_TRUE(server.ok());
    const std::string socket = folder() + "/tmux.sock";
    const std::string command = std::string(AFGET_PATH) + " --limit 1M -o " + output("a-file-with-a-long-name.bin") +
                                " http://127.0.0.1:" + std::to_string(server.port()) +
                                "/a-file-with-a-long-name.bin; sleep 30";
    auto tmux = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-S", socket});
        return run_tool("/usr/bin/tmux", args, {{"TERM", "xterm"}}, 10s);
    };
    struct server_guard {
        std::function<void()> stop;
        ~server_guard() { stop(); }
    } guard{[&] { tmux({"kill-server"}); }};
    ASSERT_EQ(tmux({"-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "10", command}).code, 0);
    auto pane = [&] { return tmux({"capture-pane", "-p"}).out; };
    auto progress_rows = [](const std::string& screen) {
        std::vector<std::string> rows;
        for (const std::string& row : lines_of(screen))
            if (row.rfind("afget:", 0) != 0 && (has(row, "%") || has(row, "MiB") || has(row, "KiB")))
                rows.push_back(row);
        return rows;
    };
    std::string screen;
    EXPECT_TRUE(harness::wait_until([&] { return has(screen = pane(), "ETA"); }, harness::short_pause, 10s)) << screen;
    ASSERT_EQ(tmux({"resize-window", "-x", "60", "-y", "10"}).code, 0);
    EXPECT_TRUE(harness::wait_until([&] {
        screen = pane();
        const auto rows = progress_rows(screen);
        return rows.size() == 1 && has(rows[0], "ETA") && rows[0].size() < 60;
    }, harness::short_pause, 5s)) << screen;
    EXPECT_TRUE(harness::wait_until([&] { return has(screen = pane(), "afget: saved"); }, harness::short_pause, 15s))
        << screen;
    const auto rows = progress_rows(screen);
    for (const std::string& row : lines_of(screen)) EXPECT_LE(row.size(), 60u) << row;
    ASSERT_FALSE(rows.empty()) << screen;
    EXPECT_TRUE(has(rows[0], "100%")) << screen;
    EXPECT_TRUE(has(rows[0], "in 0:0")) << screen;
    EXPECT_TRUE(has(rows[0], "[=")) << screen;
    EXPECT_TRUE(read_file(output("a-file-with-a-long-name.bin")) == _body);
}

}  // namespace
}  // namespace asynframe::tools_test
