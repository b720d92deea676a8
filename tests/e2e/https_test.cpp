// Uploads over HTTPS to vod-service, trusting a CA made for the run, and through proxies on
// loopback: a scripted peer in a plain-HTTP proxy's place, and a CONNECT proxy for HTTPS. Proxies
// come from the proxy key of setting.ini or from the environment of uploader-cli.
#include "command_output.h"
#include "connect_proxy.h"
#include "engine_harness.h"
#include "http_test_peer.h"
#include "test_certificates.h"

#include <cstdio>
#include <cstdlib>

using namespace e2e;

namespace {

// The CA and the certificates it signed, made once for the run.
struct run_certificates {
    qcp_test::TestCertificates ca;
    qcp_test::TestCertificates::Issued server = ca.issue("server", "IP:127.0.0.1,DNS:localhost");
    qcp_test::TestCertificates::Issued elsewhere = ca.issue("elsewhere", "DNS:elsewhere.example");
    // The right host, from a CA nobody here trusts.
    qcp_test::TestCertificates other_ca;
    qcp_test::TestCertificates::Issued impostor =
        other_ca.issue("server", "IP:127.0.0.1,DNS:localhost");
};

const run_certificates& certificates() {
    static const run_certificates made;
    return made;
}

// GET over HTTPS, trusting only `ca`.
std::string download_trusting(const std::string& url, const std::filesystem::path& ca) {
    std::string body;
    quilloncloudpublish::curl_easy_ptr owner(curl_easy_init());
    CURL* curl = owner.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_to_string);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    const CURLcode code = curl_easy_perform(curl);
    return code == CURLE_OK ? body : "download failed: " + std::string(curl_easy_strerror(code));
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

class HttpsTest : public EngineTest {
  protected:
    // Only the proxies a case names: none of the machine's.
    static void SetUpTestSuite() {
        for (const char* name : kProxyVariables)
            ::unsetenv(name);
    }

    void start_tls_service(const qcp_test::TestCertificates::Issued& certificate) {
        start_service({"--tls-cert", certificate.cert, "--tls-key", certificate.key});
    }
    static std::string trust_line() {
        return "ca_bundle = " + certificates().ca.ca_file().string();
    }
};

}  // namespace

TEST_F(HttpsTest, WithTheCompanyCaAnUploadSucceedsAndComesBackByteForByte) {
    start_tls_service(certificates().server);
    ASSERT_EQ(service->upload_url().rfind("https://127.0.0.1:", 0), 0u) << service->upload_url();
    start_engine({3, 1 << 20, 60, {}, trust_line()});
    const uint64_t size = (5u << 20) + 12345;
    auto path = make_file(files.path(), "clip.mp4", size);
    task_report report;
    upload(path, report);
    EXPECT_EQ(report.status, 0) << qcp::status_message(report.status);
    EXPECT_EQ(report.url.rfind("https://127.0.0.1:", 0), 0u) << report.url;
    EXPECT_EQ(block_bytes_logged(size), size);
    // Not EXPECT_EQ: a mismatch would print megabytes.
    EXPECT_TRUE(download_trusting(report.url, certificates().ca.ca_file()) == read_file(path));
}

namespace {

struct refusal_case {
    const char* name;
    // The certificate the service shows.
    const qcp_test::TestCertificates::Issued run_certificates::*certificate;
    bool trust;           // ca_bundle names the test CA
    const char* because;  // part of libcurl's reason
};

std::ostream& operator<<(std::ostream& out, const refusal_case& c) {
    return out << c.name;
}

class HttpsRefusal : public HttpsTest, public ::testing::WithParamInterface<refusal_case> {};

}  // namespace

TEST_P(HttpsRefusal, EndsWithNetworkFailureNamesTheCheckAndSendsNothing) {
    const refusal_case& c = GetParam();
    start_tls_service(certificates().*c.certificate);
    start_engine({3, 65536, 60, {}, c.trust ? trust_line() : ""});
    auto path = make_file(files.path(), "clip.mp4", 100000);
    task_report report;
    start_upload(path, report);
    ASSERT_TRUE(report.wait(30s));
    EXPECT_EQ(report.status, -1001) << qcp::status_message(report.status);
    {
        std::lock_guard<std::mutex> guard(report.lock);
        EXPECT_TRUE(contains(report.reason, c.because)) << report.reason;
    }
    // The token never left: the service saw no request.
    EXPECT_FALSE(contains(service->log(), "POST")) << service->log();
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, HttpsRefusal,
    ::testing::Values(refusal_case{"IssuerNotTrusted", &run_certificates::server, false,
                                   "unable to get local issuer certificate"},
                      refusal_case{
                          "CertificateForAnotherHost", &run_certificates::elsewhere, true,
                          "no alternative certificate subject name matches target host name"},
                      // A CA file of one's own adds trust; it never turns the check off.
                      refusal_case{"IssuerBesideTheTrustedCa", &run_certificates::impostor, true,
                                   "unable to get local issuer certificate"}),
    [](const ::testing::TestParamInfo<refusal_case>& info) { return info.param.name; });

TEST_F(HttpsTest, ThroughAConnectProxyNamedByTheProxyKey) {
    start_tls_service(certificates().server);
    connect_proxy proxy(service->port());
    // The upload request names the service by host name, the upload URL it hands out by address:
    // each gets a tunnel of its own.
    const std::string by_name = "localhost:" + std::to_string(service->port());
    start_engine({3, 1 << 20, 60, "https://" + by_name + "/upload",
                  trust_line() + "\r\nproxy = " + proxy.url()});
    const uint64_t size = (3u << 20) + 7;
    auto path = make_file(files.path(), "clip.mp4", size);
    task_report report;
    upload(path, report);
    EXPECT_EQ(report.status, 0) << qcp::status_message(report.status);
    const auto requests = proxy.requests();
    ASSERT_FALSE(requests.empty());
    for (const std::string& line : requests)
        EXPECT_EQ(line.rfind("CONNECT ", 0), 0u) << line;
    const auto asked = [&](const std::string& target) {
        for (const std::string& line : requests) {
            if (line == "CONNECT " + target + " HTTP/1.1")
                return true;
        }
        return false;
    };
    EXPECT_TRUE(asked(by_name));
    EXPECT_TRUE(asked("127.0.0.1:" + std::to_string(service->port())));
    // Every block went through the tunnels (TLS adds its own bytes on top).
    EXPECT_GT(proxy.bytes_up(), size);
    EXPECT_EQ(block_bytes_logged(size), size);
    EXPECT_TRUE(download_trusting(report.url, certificates().ca.ca_file()) == read_file(path));
}

namespace {

// What a proxy does with the requests of a run that must fail.
struct failing_proxy_case {
    const char* name;
    std::function<peer_answer()> answer;  // null: nothing listens at the proxy's address
};

std::ostream& operator<<(std::ostream& out, const failing_proxy_case& c) {
    return out << c.name;
}

class FailingProxy : public HttpsTest, public ::testing::WithParamInterface<failing_proxy_case> {};

}  // namespace

TEST_P(FailingProxy, ItsPasswordAppearsInNoReason) {
    const failing_proxy_case& c = GetParam();
    std::unique_ptr<http_test_peer> proxy;
    int port;
    if (c.answer) {
        proxy = std::make_unique<http_test_peer>([&](const peer_request&) { return c.answer(); });
        port = proxy->port();
    } else {
        ::close(listen_on_loopback(port, "the closed proxy"));  // a port nobody listens on
    }
    start_engine({3, 65536, 60, "http://vod.upload.invalid/upload",
                  "proxy = http://proxy-user:s3cr3t-pw@127.0.0.1:" + std::to_string(port)});
    auto path = make_file(files.path(), "clip.mp4", 100000);
    task_report report;
    start_upload(path, report);
    ASSERT_TRUE(report.wait(30s));
    EXPECT_NE(report.status, 0);
    std::lock_guard<std::mutex> guard(report.lock);
    EXPECT_FALSE(report.reason.empty());
    EXPECT_FALSE(contains(report.reason, "s3cr3t")) << report.reason;
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, FailingProxy,
    ::testing::Values(failing_proxy_case{"NothingListens", nullptr},
                      failing_proxy_case{"AuthenticationRequired",
                                         [] {
                                             return peer_answer::http(
                                                 407, {},
                                                 "Proxy-Authenticate: Basic realm=\"proxy\"\r\n");
                                         }},
                      failing_proxy_case{"BadGateway", [] { return peer_answer::http(502); }},
                      failing_proxy_case{"HangsUp",
                                         [] { return peer_answer::close_without_answer(); }}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

struct cli_result : qcp_test::command_result {
    std::string errors;  // standard error
};

// uploader-cli as a user behind a company proxy runs it: with the proxy in its environment.
class CliProxyTest : public ::testing::Test {
  protected:
    void write_settings(const std::string& lines) {
        std::ofstream(settings()) << lines << "\nupload_block_size = 65536\nretry_count = 0\n";
    }
    std::filesystem::path settings() const { return files.path() / "setting.ini"; }

    // Runs the program on `file` with the machine's proxy variables removed and `env` added.
    cli_result run(const std::string& env, const std::filesystem::path& file) {
        std::string command = "env -u UPLOADER_ACCESS_KEY -u UPLOADER_SECRET_KEY";
        for (const char* name : kProxyVariables)
            command += std::string(" -u ") + name;
        command += std::string(" UPLOADER_ACCESS_KEY=") + qcp_test::VodServiceProcess::kAccessKey +
                   " UPLOADER_SECRET_KEY=" + qcp_test::VodServiceProcess::kSecretKey + " " + env +
                   " '" + QCP_BIN_DIR + "/uploader-cli' --settings '" + settings().string() +
                   "' '" + file.string() + "' 2>'" + (files.path() / "errors").string() + "'";
        // Braces run the command before the file of its errors is read.
        return {qcp_test::run_command(command), read_file(files.path() / "errors")};
    }

    qcp_test::TempDir files{"cli-proxy"};
};

}  // namespace

TEST_F(CliProxyTest, HttpProxyFromTheEnvironmentCarriesEveryRequestAndKeepsItsPasswordQuiet) {
    // The peer stands in for the proxy: requests reach it in the absolute form, for a host that
    // does not even resolve, and it answers for that host.
    protocol_peer protocol;
    protocol.file_size = 300000;
    protocol.upload_host = "vod.upload.invalid";
    http_test_peer proxy([&](const peer_request& r) { return protocol.answer(r); });
    write_settings("upload_request_url = http://vod.upload.invalid/upload");
    auto path = make_file(files.path(), "clip.mp4", protocol.file_size);
    const cli_result r = run(
        "http_proxy=http://proxy-user:pa55word@127.0.0.1:" + std::to_string(proxy.port()), path);
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    ASSERT_EQ(r.lines.size(), 1u) << r.errors;
    EXPECT_EQ(r.lines[0], "OK " + path.string() + " " + protocol.final_url);
    EXPECT_EQ(protocol.received.load(), protocol.file_size);
    const auto requests = proxy.requests();
    ASSERT_GE(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.target.rfind("http://vod.upload.invalid/", 0), 0u) << request.target;
        // Base64 of "proxy-user:pa55word".
        EXPECT_EQ(request.header("Proxy-Authorization"), "Basic cHJveHktdXNlcjpwYTU1d29yZA==");
    }
    EXPECT_FALSE(contains(r.errors, "pa55word"));
}

TEST_F(CliProxyTest, HttpsProxyFromTheEnvironmentTunnelsTheUploadAndABadCertificateIsNamed) {
    const auto& certificate = certificates().server;
    qcp_test::VodServiceProcess service(
        {"--tls-cert", certificate.cert, "--tls-key", certificate.key});
    connect_proxy proxy(service.port());
    const std::string env = "https_proxy=" + proxy.url();
    auto path = make_file(files.path(), "clip.mp4", 200000);

    // Without the company CA the certificate does not verify, and the error output says why.
    write_settings("upload_request_url = " + service.upload_url());
    cli_result r = run(env, path);
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_EQ(r.lines.size(), 1u) << r.errors;
    EXPECT_EQ(r.lines[0].rfind("FAILED " + path.string() + " -1001 ", 0), 0u) << r.lines[0];
    EXPECT_TRUE(contains(r.errors, "uploader-cli: " + path.string() + ": ")) << r.errors;
    EXPECT_TRUE(contains(r.errors, "unable to get local issuer certificate")) << r.errors;

    write_settings("upload_request_url = " + service.upload_url() +
                   "\nca_bundle = " + certificates().ca.ca_file().string());
    r = run(env, path);
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    ASSERT_EQ(r.lines.size(), 1u) << r.errors;
    EXPECT_EQ(r.lines[0].rfind("OK " + path.string() + " https://127.0.0.1:", 0), 0u) << r.lines[0];
    EXPECT_GT(proxy.bytes_up(), 200000u);
    for (const std::string& line : proxy.requests())
        EXPECT_EQ(line.rfind("CONNECT 127.0.0.1:", 0), 0u) << line;
}

TEST_F(CliProxyTest, AFailingProxyNeverShowsItsPassword) {
    // Nothing listens at the proxy's address: the run fails, and says why without the password.
    int port;
    ::close(listen_on_loopback(port, "the closed proxy"));
    write_settings(
        "upload_request_url = http://vod.upload.invalid/upload\nproxy = "
        "http://proxy-user:s3cr3t-pw@127.0.0.1:" +
        std::to_string(port));
    auto path = make_file(files.path(), "clip.mp4", 1000);
    const cli_result r = run("", path);
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_EQ(r.lines.size(), 1u) << r.errors;
    EXPECT_FALSE(r.errors.empty());
    EXPECT_FALSE(contains(r.errors + r.lines[0], "s3cr3t")) << r.errors << r.lines[0];
}
