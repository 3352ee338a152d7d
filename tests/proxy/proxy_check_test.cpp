// The frame's synchronous proxy check in every engine mode, against tinyproxy
// (with and without basic authentication), dante and scripted peers: each
// result code, the request it sends, and a cancel while it waits.
#if !defined(_WIN32)
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/frame_fixture.h"
#include "common/isolated_network.h"
#include "common/socket_fixture.h"
#include "dns/dns_test_support.h"
#include "proxy_servers.h"

namespace {

using namespace asynframe;
using namespace asynframe::harness;
using namespace asynframe::proxy_test;
using clock_type = std::chrono::steady_clock;

class ProxyCheckTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        cancel = make_caller_event();
        site = http_site();
        host->settings().set_text("proxy_verifier/http_url",
                                  "http://127.0.0.1:" + std::to_string(site->port()) + "/check");
    }
    void TearDown() override {
        servers.clear();
        site.reset();
        close_caller_event(cancel);
        FrameTest::TearDown();
    }

    static PROXY_RECORD record(DWORD kind, std::uint16_t port, const std::string& user = {},
                               const std::string& password = {}) {
        PROXY_RECORD r{};
        r.kind = kind;
        r.host_length = 9;
        std::memcpy(r.host, "127.0.0.1", 9);
        r.port = port;
        r.user_length = static_cast<DWORD>(user.size());
        std::memcpy(r.user, user.data(), user.size());
        r.password_length = static_cast<DWORD>(password.size());
        std::memcpy(r.password, password.data(), password.size());
        return r;
    }
    // Runs the check off the dispatch thread, as it must be, pumping meanwhile
    // in UI-thread modes; `during` runs on the test thread while it waits.
    LONG verify(PROXY_RECORD& r, const std::function<void()>& during = {}) {
        std::atomic<bool> done{false};
        LONG result = -1;
        HRESULT hr = E_FAIL;
        std::thread checker([&] {
            hr = frame()->VerifyProxy(&r, cancel, &result);
            done = true;
        });
        if (during) during();
        EXPECT_TRUE(host->run_until([&] { return done.load(); }, std::chrono::seconds(40)));
        checker.join();
        EXPECT_EQ(S_OK, hr);
        return result;
    }
    void expect_stop_ends_a_running_check(const std::function<void()>& stop_frame);
    // A proxy that takes the check's request, counts it, and never answers.
    scripted_tcp_server& silent_proxy(std::atomic<int>& requests) {
        return serve(std::make_unique<scripted_tcp_server>([&requests](sock_t fd) {
            char buffer[16];
            if (read_exactly(fd, buffer, sizeof buffer)) ++requests;
            drain(fd, 10000);
        }));
    }
    scripted_tcp_server& serve(std::unique_ptr<scripted_tcp_server> server) {
        servers.push_back(std::move(server));
        return *servers.back();
    }

    // The caller's event: an eventfd on Linux, an event HANDLE on Windows.
    static ASYNFRAME_EVENT make_caller_event() {
#if defined(_WIN32)
        return ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
#else
        return ::eventfd(0, EFD_CLOEXEC);
#endif
    }
    static void signal_caller_event(ASYNFRAME_EVENT event) {
#if defined(_WIN32)
        ASSERT_TRUE(::SetEvent(event));
#else
        const std::uint64_t one = 1;
        ASSERT_EQ(8, ::write(event, &one, sizeof one));
#endif
    }
    static void close_caller_event(ASYNFRAME_EVENT event) {
        if (event == ASYNFRAME_NO_EVENT) return;
#if defined(_WIN32)
        ::CloseHandle(event);
#else
        ::close(event);
#endif
    }

    ASYNFRAME_EVENT cancel = ASYNFRAME_NO_EVENT;
    dns_test::temp_folder folder;
    std::unique_ptr<scripted_tcp_server> site;
    std::vector<std::unique_ptr<scripted_tcp_server>> servers;
};

TEST_P(ProxyCheckTest, HttpProxiesWithAndWithoutBasicAuthentication) {
    if (!tinyproxy_server::installed()) GTEST_SKIP() << "tinyproxy is not installed";
    if (!network_isolated()) GTEST_SKIP() << "needs a network namespace: the proxy must reach only loopback";
    const std::uint16_t open_port = free_tcp_port();
    tinyproxy_server open(folder.path().string(), open_port);
    ASSERT_TRUE(open.ok());
    const std::uint16_t guarded_port = free_tcp_port();
    tinyproxy_server guarded(folder.path().string(), guarded_port, "checker", "pass-word");
    ASSERT_TRUE(guarded.ok());

    PROXY_RECORD r = record(PROXY_KIND_HTTP, open_port);
    EXPECT_EQ(PROXY_VERIFY_OK, verify(r));
    r = record(PROXY_KIND_HTTP, guarded_port);
    EXPECT_EQ(PROXY_VERIFY_REFUSED, verify(r));  // 407 without credentials
    r = record(PROXY_KIND_HTTP, guarded_port, "checker", "pass-word");
    EXPECT_EQ(PROXY_VERIFY_OK, verify(r));
}

TEST_P(ProxyCheckTest, TheHttpRequestNamesTheSiteAndTheCredentials) {
    std::mutex lock;
    std::string seen;
    scripted_tcp_server& proxy = serve(std::make_unique<scripted_tcp_server>([&](sock_t fd) {
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            std::size_t got = 0;
            if (!read_exactly(fd, buffer, 1)) return;
            got = 1;
            request.append(buffer, got);
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            seen = request;
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        write_all(fd, answer.data(), answer.size());
    }));
    const std::string url = "http://127.0.0.1:" + std::to_string(site->port()) + "/check";
    PROXY_RECORD r = record(PROXY_KIND_HTTP, proxy.port());
    EXPECT_EQ(PROXY_VERIFY_OK, verify(r));
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(0u, seen.find("GET " + url + " HTTP/1.1\r\nAccept: */*\r\n"));
        EXPECT_NE(std::string::npos, seen.find("\r\nHost: 127.0.0.1:" + std::to_string(site->port()) + "\r\n"));
        EXPECT_NE(std::string::npos, seen.find("\r\nReferer: " + url + "\r\n"));
        EXPECT_EQ(std::string::npos, seen.find("Proxy-Authorization"));
        EXPECT_NE(std::string::npos, seen.find("Connection: close\r\n\r\n"));
    }
    r = record(PROXY_KIND_HTTP, proxy.port(), "Aladdin", "open sesame");
    EXPECT_EQ(PROXY_VERIFY_OK, verify(r));
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_NE(std::string::npos, seen.find("\r\nProxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"));
}

// The verdict comes from the status line alone: 407 refused, 2xx and 3xx
// working, any other status or an answer that is not HTTP another failure,
// wherever "407" may appear otherwise.
TEST_P(ProxyCheckTest, TheHttpVerdictIsTheStatusLines) {
    auto answer = std::make_shared<std::string>();  // outlives the body: the peer's threads read it
    auto answer_lock = std::make_shared<std::mutex>();
    scripted_tcp_server& proxy = serve(std::make_unique<scripted_tcp_server>([answer, answer_lock](sock_t fd) {
        std::string request;
        char byte = 0;
        while (request.find("\r\n\r\n") == std::string::npos && read_exactly(fd, &byte, 1)) request += byte;
        std::string text;
        {
            std::lock_guard<std::mutex> guard(*answer_lock);
            text = *answer;
        }
        write_all(fd, text.data(), text.size());
        drain(fd, 2000);
    }));
    const struct {
        const char* response;
        LONG expected;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 4070\r\n\r\n", PROXY_VERIFY_OK},
        {"HTTP/1.0 204 No Content\r\n\r\n", PROXY_VERIFY_OK},
        {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1/407\r\n\r\n", PROXY_VERIFY_OK},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
         PROXY_VERIFY_REFUSED},
        {"HTTP/1.1 407\r\n\r\n", PROXY_VERIFY_REFUSED},
        {"HTTP/1.1 502 Bad Gateway\r\n\r\n", PROXY_VERIFY_OTHER},
        {"HTTP/1.1 404 Not Found\r\n\r\n", PROXY_VERIFY_OTHER},
        {"HTTP/1.1 100 Continue\r\n\r\n", PROXY_VERIFY_OTHER},
        {"HTTP/1.1 4070 Odd\r\n\r\n", PROXY_VERIFY_OTHER},
        {"HTTP/1.1 20 Short\r\n\r\n", PROXY_VERIFY_OTHER},
        {"SSH-2.0-OpenSSH_9.0\r\n\r\n", PROXY_VERIFY_OTHER},
        {"garbage 407 garbage\r\n\r\n", PROXY_VERIFY_OTHER},
        {"<html>200 OK</html>\r\n\r\n", PROXY_VERIFY_OTHER},
        {"\r\n\r\n", PROXY_VERIFY_OTHER},
    };
    for (const auto& each : cases) {
        {
            std::lock_guard<std::mutex> guard(*answer_lock);
            *answer = each.response;
        }
        PROXY_RECORD r = record(PROXY_KIND_HTTP, proxy.port());
        EXPECT_EQ(each.expected, verify(r)) << each.response;
    }
}

TEST_P(ProxyCheckTest, BrokenResponsesAndUnreachableProxies) {
    // Closed before the blank line.
    scripted_tcp_server& cut = serve(std::make_unique<scripted_tcp_server>([](sock_t fd) {
        char buffer[512];
        read_exactly(fd, buffer, 16);
        write_all(fd, "HTTP/1.1 200 OK\r\n", 17);
    }));
    PROXY_RECORD r = record(PROXY_KIND_HTTP, cut.port());
    EXPECT_EQ(PROXY_VERIFY_OTHER, verify(r));
    // A header that fills the whole buffer without ending.
    scripted_tcp_server& endless = serve(std::make_unique<scripted_tcp_server>([](sock_t fd) {
        char buffer[512];
        read_exactly(fd, buffer, 16);
        const std::string junk(9000, 'x');
        write_all(fd, junk.data(), junk.size());
        drain(fd, 3000);
    }));
    r = record(PROXY_KIND_HTTP, endless.port());
    EXPECT_EQ(PROXY_VERIFY_OTHER, verify(r));
    // Nobody listening, whatever the kind.
    const std::uint16_t closed = free_tcp_port();
    for (DWORD kind : {PROXY_KIND_HTTP, PROXY_KIND_SOCKS5, PROXY_KIND_FTP}) {
        r = record(kind, closed);
        EXPECT_EQ(PROXY_VERIFY_UNREACHABLE, verify(r)) << kind;
    }
    // An FTP check is a connect and no more; an unknown kind becomes one.
    scripted_tcp_server& any = serve(std::make_unique<scripted_tcp_server>([](sock_t fd) { drain(fd, 1000); }));
    r = record(7, any.port());
    EXPECT_EQ(PROXY_VERIFY_OK, verify(r));
    EXPECT_EQ(PROXY_KIND_FTP, r.kind);
    // Arguments.
    r = record(PROXY_KIND_HTTP, any.port());
    r.host_length = 0;
    LONG result = -1;
    std::thread([&] {
        EXPECT_EQ(E_INVALIDARG, frame()->VerifyProxy(&r, cancel, &result));
        EXPECT_EQ(PROXY_VERIFY_UNREACHABLE, result);
        EXPECT_EQ(E_INVALIDARG, frame()->VerifyProxy(nullptr, cancel, &result));
    }).join();
    host->on_dispatch([&] { EXPECT_EQ(E_ACCESSDENIED, frame()->VerifyProxy(&r, cancel, &result)); });
}

TEST_P(ProxyCheckTest, ACancelEndsTheWaitForTheResponsePromptly) {
    std::atomic<int> requests{0};
    scripted_tcp_server& silent = silent_proxy(requests);
    PROXY_RECORD r = record(PROXY_KIND_HTTP, silent.port());
    clock_type::time_point cancelled_at;
    const LONG result = verify(r, [&] {
        const auto limit = clock_type::now() + std::chrono::seconds(10);
        while (requests.load() == 0 && clock_type::now() < limit) host->waiter().step();
        cancelled_at = clock_type::now();
        signal_caller_event(cancel);
    });
    EXPECT_EQ(1, requests.load());
    EXPECT_EQ(PROXY_VERIFY_CANCELLED, result);
    EXPECT_LT(clock_type::now() - cancelled_at, std::chrono::seconds(2));
    // The event was reset for the next check.
    scripted_tcp_server& any = serve(std::make_unique<scripted_tcp_server>([](sock_t fd) { drain(fd, 1000); }));
    r = record(PROXY_KIND_FTP, any.port());
    EXPECT_EQ(PROXY_VERIFY_OK, verify(r));
}

// A check waiting for its proxy's answer when `stop_frame` stops the frame
// ends as not run, and the frame is stopped.
void ProxyCheckTest::expect_stop_ends_a_running_check(const std::function<void()>& stop_frame) {
    std::atomic<int> requests{0};
    scripted_tcp_server& silent = silent_proxy(requests);
    PROXY_RECORD r = record(PROXY_KIND_HTTP, silent.port());
    std::atomic<bool> done{false};
    LONG result = -1;
    std::thread checker([&] {
        EXPECT_EQ(S_OK, frame()->VerifyProxy(&r, cancel, &result));
        done = true;
    });
    EXPECT_TRUE(host->run_until([&] { return requests.load() == 1; }));
    stop_frame();
    EXPECT_TRUE(host->run_until([&] { return done.load(); }, std::chrono::seconds(10)));
    checker.join();
    EXPECT_EQ(PROXY_VERIFY_NOT_RUN, result);
    // The host's own side of the stop: the frame has stopped already.
    EXPECT_EQ(E_UNEXPECTED, host->stop());
}

TEST_P(ProxyCheckTest, AFrameStoppedFromItsDispatchThreadEndsARunningCheck) {
    // The stop may not wait for the check, which waits for the dispatch thread.
    expect_stop_ends_a_running_check(
        [&] { host->on_dispatch([&] { EXPECT_EQ(S_OK, host->plugin->Uninitialize()); }); });
}

TEST_P(ProxyCheckTest, AFrameStoppedFromAnotherThreadEndsARunningCheck) {
    // Neither the host's thread nor the dispatch thread: the stop waits for the
    // dispatch thread (which, in UI-thread modes, is this one, pumping).
    expect_stop_ends_a_running_check([&] {
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            EXPECT_EQ(S_OK, host->plugin->Uninitialize());
            stopped = true;
        });
        EXPECT_TRUE(host->run_until([&] { return stopped.load(); }, std::chrono::seconds(10)));
        stopper.join();
    });
}

TEST_P(ProxyCheckTest, SocksProxiesWithUserAndPassword) {
    if (!danted_server::installed()) GTEST_SKIP() << "dante-server is not installed";
    if (!network_isolated()) GTEST_SKIP() << "needs a network namespace: the proxy must reach only loopback";
    if (!ensure_socks_user()) GTEST_SKIP() << "no account for the proxy to check (needs root)";
    const std::uint16_t port = free_tcp_port();
    danted_server dante(folder.path().string(), port, true);
    ASSERT_TRUE(dante.ok());
    PROXY_RECORD r = record(PROXY_KIND_SOCKS5, port, socks_user, socks_password);
    EXPECT_EQ(PROXY_VERIFY_OK, verify(r));
    r = record(PROXY_KIND_SOCKS5, port, socks_user, "not it");
    EXPECT_EQ(PROXY_VERIFY_REFUSED, verify(r));
    r = record(PROXY_KIND_SOCKS5, port);
    EXPECT_EQ(PROXY_VERIFY_REFUSED, verify(r));  // no method the proxy accepts
}

INSTANTIATE_TEST_SUITE_P(Modes, ProxyCheckTest, all_modes(), mode_label);

// Test programs run side by side and make the proxy's account on first use:
// another program must never find it without its password (dante would then
// refuse the right one).
TEST(ProxyAccount, IsNeverSeenWithoutItsPassword) {
    if (!running_as_root()) GTEST_SKIP() << "making an account needs root";
    const std::string probe = "afprobe" + std::to_string(current_process_id());
    remove_account(probe);
    auto password_set = [&] { return account_has_password(probe); };
    // The other program: it arrives while the account is being made, and
    // logs in as soon as it is told the account is there.
    std::thread other([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!account_exists(probe) && std::chrono::steady_clock::now() < limit) {
        }
        EXPECT_TRUE(ensure_account(probe, "probe-Secret-1"));
        EXPECT_TRUE(password_set()) << "told the account is there before its password is";
    });
    EXPECT_TRUE(ensure_account(probe, "probe-Secret-1"));
    other.join();
    EXPECT_TRUE(password_set());
    remove_account(probe);

    // One left half made (a run killed midway) gets its password.
    ASSERT_TRUE(add_account_without_password(probe));
    EXPECT_FALSE(password_set());
    EXPECT_TRUE(ensure_account(probe, "probe-Secret-1"));
    EXPECT_TRUE(password_set());
    remove_account(probe);
    EXPECT_FALSE(account_exists(probe));
}

}  // namespace
