// vod-service with --tls-cert and --tls-key: the same service behind TLS, with a CA made for the
// run. Spoken to with libcurl and with the openssl command line's client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client_socket.h"
#include "service_client.h"
#include "test_certificates.h"
#include "vod_service_process.h"

namespace {

using namespace service_test;
using qcp_test::TestCertificates;
using qcp_test::VodServiceProcess;
using namespace std::chrono_literals;

const int kCurlReady = [] { return static_cast<int>(curl_global_init(CURL_GLOBAL_DEFAULT)); }();

struct Certificates {
    TestCertificates ca;
    TestCertificates::Issued server = ca.issue("server", "IP:127.0.0.1,DNS:localhost");
    TestCertificates::Issued other = ca.issue("other", "DNS:other.example");
};

const Certificates& certificates() {
    static const Certificates made;
    return made;
}

std::vector<std::string> tls_args() {
    return {"--tls-cert", certificates().server.cert, "--tls-key", certificates().server.key};
}

// Runs a shell command; its exit status, with standard output (and error, if the command sends
// it there) in `output`.
int run(const std::string& command, std::string& output) {
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    std::size_t n;
    while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A POST over HTTPS trusting the test CA only; the HTTP status, 0 when no answer came.
long post_trusting(const std::string& url, const std::string& body) {
    service_test::CurlPtr curl(curl_easy_init());
    service_test::SlistPtr headers(
        curl_slist_append(nullptr, "Content-Type: application/octet-stream"));
    std::string ignored;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, certificates().ca.ca_file().c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
    long status = 0;
    if (curl_easy_perform(curl.get()) == CURLE_OK)
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// The upload request for `policy` over HTTPS, trusting the test CA only.
HttpAnswer request_tls_upload(VodServiceProcess& service, const Policy& policy) {
    return HttpClient(certificates().ca.ca_file().string())
        .post(service.upload_url(),
              upload_request_body(
                  token(VodServiceProcess::kAccessKey, VodServiceProcess::kSecretKey, policy)),
              json_headers(), 10s);
}

}  // namespace

TEST(VodServiceTls, HandsOutHttpsUrlsAndAnswersPipelinedRequestsInOrderWithFaultsApplied) {
    std::vector<std::string> args = tls_args();
    args.insert(args.end(), {"--upload-status", "137"});
    VodServiceProcess service(args);
    ASSERT_EQ(service.base_url().rfind("https://127.0.0.1:", 0), 0u) << service.base_url();

    // Three requests in one write; the last asks the service to close, which ends the client.
    const std::string requests =
        "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\n\r\n{}"
        "POST /discard HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
        "GET /files/none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const auto input = service.root_dir() / "requests";
    std::ofstream(input, std::ios::binary) << requests;
    std::string output;
    const int status = run("timeout 30 openssl s_client -quiet -verify_return_error -CAfile '" +
                               certificates().ca.ca_file().string() +
                               "' -connect 127.0.0.1:" + std::to_string(service.port()) + " < '" +
                               input.string() + "' 2>/dev/null",
                           output);
    EXPECT_NE(status, 124) << "the service never closed";
    static const std::regex status_line("HTTP/1\\.1 (\\d+) ");
    std::vector<std::string> statuses;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), status_line);
         it != std::sregex_iterator(); ++it) {
        statuses.push_back((*it)[1]);
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"200", "200", "404"})) << output;
    EXPECT_NE(output.find("{\"status\":137}"), std::string::npos) << output;
}

TEST(VodServiceTls, AFailedOrMissingHandshakeClosesOnlyThatConnection) {
    VodServiceProcess service(tls_args());
    const std::string discard = service.base_url() + "/discard";
    // Plain HTTP on the TLS port: no handshake, the connection is just closed.
    const std::string plain = "http" + discard.substr(5);
    EXPECT_EQ(post_trusting(plain, "x"), 0);

    // A client that never starts its handshake is closed when a request header would be.
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(service.port()));
    ASSERT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const auto started = std::chrono::steady_clock::now();
    pollfd readable{socket, POLLIN, 0};
    const int ready = ::poll(&readable, 1, 20000);
    char byte = 0;
    const ssize_t got = ready > 0 ? ::recv(socket, &byte, 1, 0) : -2;
    const auto waited = std::chrono::steady_clock::now() - started;
    ::close(socket);
    EXPECT_LE(got, 0) << "closed, not answered";
    EXPECT_NE(got, -2) << "still open after 20 s";
    EXPECT_GT(waited, 8s);

    EXPECT_EQ(post_trusting(discard, "still serving"), 200);
    EXPECT_NE(service.log().find("POST /discard 200 13"), std::string::npos) << service.log();
}

TEST(VodServiceTls, AnUnusableCertificateOrKeyStopsTheStartNamingTheFile) {
    const std::string bin = qcp_test::vod_service_binary();
    qcp_test::TempDir dir("tls-options");
    std::ofstream(dir.path() / "accounts") << "a b\n";
    const std::string base = bin + " --listen 127.0.0.1:0 --data '" +
                             (dir.path() / "data").string() + "' --accounts '" +
                             (dir.path() / "accounts").string() + "'";
    const auto& good = certificates().server;
    const std::string missing = (dir.path() / "missing.pem").string();
    struct Case {
        std::string args;
        int exit_code;
        std::string said;
    };
    const std::vector<Case> cases = {
        {" --tls-cert '" + good.cert + "'", 2, "--tls-cert and --tls-key go together"},
        {" --tls-key '" + good.key + "'", 2, "--tls-cert and --tls-key go together"},
        {" --tls-cert '" + missing + "' --tls-key '" + good.key + "'", 1, missing},
        {" --tls-cert '" + good.cert + "' --tls-key '" + certificates().other.key + "'", 1,
         certificates().other.key},
    };
    for (const Case& c : cases) {
        std::string output;
        EXPECT_EQ(run(base + c.args + " 2>&1 </dev/null", output), c.exit_code) << c.args;
        EXPECT_NE(output.find(c.said), std::string::npos) << output;
    }
}

namespace {

// The first 50 bytes of a TLS 1.2 record holding a ClientHello of 196 bytes: the record and
// handshake headers, the version, then the client random. The rest never comes.
std::string half_client_hello() {
    std::string bytes = {0x16,
                         0x03,
                         0x01,
                         0x00,
                         static_cast<char>(0xc8),  // record, 200 bytes
                         0x01,
                         0x00,
                         0x00,
                         static_cast<char>(0xc4),  // ClientHello, 196
                         0x03,
                         0x03};
    return bytes + random_bytes(50 - bytes.size(), 31);
}

}  // namespace

TEST(VodServiceTls, AtTheConnectionCapSilentClientsMakeWayForAnUpload) {
    constexpr std::size_t kSilent = 500;
    constexpr std::size_t kHalfHello = 200;
    // This process holds every client; the service gets a limit of 256 descriptors, which caps
    // it far below that many connections.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_cur < kSilent + kHalfHello + 128)
        GTEST_SKIP() << "the hard limit on open descriptors is below what this test needs";
    rlimit lowered = own;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::optional<VodServiceProcess> started;
    try {
        started.emplace(tls_args());
    } catch (...) {
        ::setrlimit(RLIMIT_NOFILE, &own);
        throw;
    }
    ::setrlimit(RLIMIT_NOFILE, &own);
    VodServiceProcess& service = *started;

    std::vector<ClientSocket> flood;
    flood.reserve(kSilent + kHalfHello);
    for (std::size_t i = 0; i < kSilent; ++i) {
        flood.emplace_back(service.port());
        ASSERT_TRUE(flood.back().connected()) << "silent client " << i;
    }
    const std::string hello = half_client_hello();
    for (std::size_t i = 0; i < kHalfHello; ++i) {
        flood.emplace_back(service.port());
        ASSERT_TRUE(flood.back().connected()) << "half-hello client " << i;
        ASSERT_TRUE(flood.back().send(hello)) << "half-hello client " << i;
    }

    // The upload opens its own connections behind all of them: one for the upload request, one
    // for the scene query and the blocks.
    const auto started_at = std::chrono::steady_clock::now();
    const std::string ca = certificates().ca.ca_file().string();
    const std::string file = random_bytes(96 * 1024 + 7, 32);
    Policy policy;
    policy.filekey = "under-flood";
    policy.filesize = file.size();
    const HttpAnswer opened = request_tls_upload(service, policy);
    ASSERT_EQ(opened.code, CURLE_OK) << curl_easy_strerror(opened.code);
    ASSERT_EQ(opened.json_status(), 0) << opened.body;
    const std::string url = opened.json_url();
    HttpClient client(ca);
    const HttpAnswer scene = client.post(url, "", scene_headers(file.size()), 10s);
    ASSERT_EQ(scene.status, 308) << curl_easy_strerror(scene.code);
    const std::string_view first = std::string_view(file).substr(0, 64 * 1024);
    const std::string_view rest = std::string_view(file).substr(first.size());
    EXPECT_EQ(client.post(url, first, block_headers(0, first, file.size()), 10s).status, 206);
    const HttpAnswer last =
        client.post(url, rest, block_headers(first.size(), rest, file.size()), 10s);
    ASSERT_EQ(last.status, 200) << curl_easy_strerror(last.code);
    const auto took = std::chrono::steady_clock::now() - started_at;
    EXPECT_LT(took, 5s) << "the upload took " << took / 1ms << " ms";
    std::printf("the upload took %lld ms behind %zu silent clients\n",
                static_cast<long long>(took / 1ms), flood.size());
    EXPECT_TRUE(client.get(last.json_url()).body == file);
}

TEST(VodServiceTls, AClientThatSentItsClientHelloIsNotClosedToMakeRoom) {
    VodServiceProcess service([] {
        std::vector<std::string> args = tls_args();
        args.insert(args.end(), {"--max-connections", "2"});
        return args;
    }());
    const auto descriptors = [&] {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(service.pid()) + "/fd")) {
            ++count;
        }
        return count;
    };
    // The count settles once the service is up: a sanitizer's runtime opens and closes files of
    // its own as the program starts.
    std::size_t idle = descriptors();
    for (int same = 0, i = 0; same < 3 && i < 100; ++i) {
        std::this_thread::sleep_for(50ms);
        const std::size_t now = descriptors();
        same = now == idle ? same + 1 : 0;
        idle = now;
    }
    // The first client completes its handshake and then says nothing until its input ends.
    FILE* handshaken = ::popen(("exec timeout 20 openssl s_client -connect 127.0.0.1:" +
                                std::to_string(service.port()) + " >/dev/null 2>&1")
                                   .c_str(),
                               "w");
    ASSERT_NE(handshaken, nullptr);
    for (int i = 0; i < 100 && descriptors() <= idle; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_GT(descriptors(), idle) << "openssl s_client never connected";
    // The second has sent nothing: younger, yet the one to go when a third comes.
    ClientSocket silent(service.port());
    ASSERT_TRUE(silent.connected());
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(post_trusting(service.base_url() + "/discard", "x"), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "waited for a time limit";
    EXPECT_TRUE(silent.closed_within(1s)) << "the client that had spoken was closed instead";
    ::pclose(handshaken);
}

TEST(VodServiceTls, LargeBodiesOneAfterAnotherOnOneConnectionAreReadWholeAndAnswered) {
    // A body over TLS is read from the socket far ahead of the TLS records taken from it; every
    // body must still end, and be answered, with nothing more coming from its client.
    VodServiceProcess service(tls_args());
    const std::string ca = certificates().ca.ca_file().string();
    const std::string file = random_bytes(12 * 1024 * 1024 + 5, 33);
    Policy policy;
    policy.filekey = "large-bodies";
    policy.filesize = file.size();
    const HttpAnswer opened = request_tls_upload(service, policy);
    ASSERT_EQ(opened.json_status(), 0) << opened.body;
    const std::string url = opened.json_url();
    HttpClient client(ca);
    constexpr std::size_t kBlock = 2 * 1024 * 1024;
    HttpAnswer last;
    for (std::size_t first = 0; first < file.size(); first += kBlock) {
        const std::string_view block = std::string_view(file).substr(first, kBlock);
        last = client.post(url, block, block_headers(first, block, file.size()), 20s);
        ASSERT_EQ(last.code, CURLE_OK)
            << "block at " << first << ": " << curl_easy_strerror(last.code);
        ASSERT_TRUE(last.status == 206 || last.status == 200) << first << ": " << last.status;
    }
    ASSERT_EQ(last.status, 200);
    EXPECT_TRUE(client.get(last.json_url()).body == file);
    for (int round = 0; round < 3; ++round) {
        const HttpAnswer dropped = client.post(service.discard_url(), file, {}, 20s);
        EXPECT_EQ(dropped.code, CURLE_OK)
            << "discard " << round << ": " << curl_easy_strerror(dropped.code);
        EXPECT_EQ(dropped.status, 200) << "discard " << round;
    }
}
