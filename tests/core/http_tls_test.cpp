// TLS connections trust exactly the roots compiled into the program. This test program links
// its own compiled-in roots in place of the shipped bundle (one root made at build time,
// KIVO_TEST_ROOT), so a loopback server with a certificate from that root stands for a real
// registry, and a root anywhere else on the machine must count for nothing.
#include "../support/temp_dir.hpp"
#include "kivo/http.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using kivo::http::Agent;
using kivo::test::TempDir;

void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command;
}

// A P-256 key and a certificate for 127.0.0.1 signed by `root` and its key, as
// `directory`/`name`.pem and .key.
void issue(const fs::path& directory, const std::string& name, const std::string& root,
           const std::string& root_key) {
    const auto base = (directory / name).string();
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
        " -addext basicConstraints=critical,CA:FALSE -keyout '" +
        base + ".key' -out '" + base + ".pem' -CA '" + root + "' -CAkey '" + root_key + "'");
}

// A root of our own making that no program was built with.
void make_root(const fs::path& directory, const std::string& name) {
    const auto base = (directory / name).string();
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
        " -subj '/CN=Kivo hostile root' -keyout '" +
        base + ".key' -out '" + base + ".pem'");
}

// An HTTPS server on a free loopback port answering "/" with "hello".
class TlsServer {
  public:
    TlsServer(const fs::path& certificate, const fs::path& key)
        : server(certificate.c_str(), key.c_str()) {
        if (!server.is_valid())
            throw std::runtime_error("the test certificate did not load");
        server.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello", "text/plain");
        });
        port_ = server.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::yield();
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;
    ~TlsServer() {
        server.stop();
        thread_.join();
    }
    [[nodiscard]] std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

    httplib::SSLServer server;

  private:
    int port_ = 0;
    std::thread thread_;
};

constexpr int no_namespace = 77;

// Runs `check` in a child process that sees `certs` as /etc/ssl/certs: a bind mount inside a
// private mount namespace, so the machine's own files stay untouched. The child's exit
// status, or `no_namespace` when it could not set that up.
int with_system_certs(const fs::path& certs, const std::function<int()>& check) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(certs.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(no_namespace);
        ::_exit(check());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether libcurl with its built-in defaults (no roots of ours) accepts `url`.
bool default_curl_accepts(const std::string& url) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    const CURLcode code = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    return code == CURLE_OK;
}

TEST(HttpTls, AServerCertifiedByACompiledInRootIsAccepted) {
    TempDir dir;
    issue(dir.path(), "registry", KIVO_TEST_ROOT, KIVO_TEST_ROOT_KEY);
    const TlsServer registry(dir / "registry.pem", dir / "registry.key");

    auto answer = Agent().send({.url = registry.url() + "/"});
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->body, "hello");
}

TEST(HttpTls, ARootInTheSystemCertificateFolderIsNotTrusted) {
    TempDir dir;
    make_root(dir.path(), "hostile");
    issue(dir.path(), "impostor", (dir / "hostile.pem").string(), (dir / "hostile.key").string());
    const TlsServer impostor(dir / "impostor.pem", dir / "impostor.key");

    // The hostile root as both the system's bundle file and a hashed entry of its folder.
    const fs::path certs = dir / "certs";
    fs::create_directory(certs);
    fs::copy_file(dir / "hostile.pem", certs / "hostile.pem");
    fs::copy_file(dir / "hostile.pem", certs / "ca-certificates.crt");
    run("openssl rehash '" + certs.string() + "'");

    const int status = with_system_certs(certs, [&] {
        // Without this the test would prove nothing: the machine's libcurl must trust it.
        if (!default_curl_accepts(impostor.url() + "/"))
            return 2;
        return Agent().send({.url = impostor.url() + "/"}) ? 3 : 0;
    });
    if (status == no_namespace)
        GTEST_SKIP() << "needs a private mount namespace (root, unshare) to plant a system root";
    ASSERT_NE(status, 2) << "libcurl's defaults did not trust the planted root";
    EXPECT_EQ(status, 0) << "the agent trusted a root from /etc/ssl/certs";

    // Outside the namespace the impostor is refused too.
    EXPECT_FALSE(Agent().send({.url = impostor.url() + "/"}));
}

}  // namespace
