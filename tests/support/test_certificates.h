// A certificate authority made for one test run with the openssl command line, and server
// certificates it signs. P-256 keys: each is made in milliseconds.
//
//   qcp_test::TestCertificates ca;
//   auto server = ca.issue("server", "IP:127.0.0.1,DNS:localhost");
//   VodServiceProcess service({"--tls-cert", server.cert, "--tls-key", server.key});
//   ... "ca_bundle = " + ca.ca_file().string() ...
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vod_service_process.h"

extern char** environ;

namespace qcp_test {

class TestCertificates {
  public:
    struct Issued {
        std::string cert;  // PEM certificate
        std::string key;   // PEM private key
    };

    TestCertificates() {
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", path("ca.key"), "-out", ca_file().string(), "-days", "2",
                 "-subj", "/CN=Uploader Test CA"});
    }

    // The CA's certificate, for ca_bundle or a client's trust.
    std::filesystem::path ca_file() const { return _dir.path() / "ca.pem"; }

    // A server certificate signed by the CA for the names in `alt_names` (subjectAltName syntax,
    // e.g. "IP:127.0.0.1,DNS:localhost").
    Issued issue(const std::string& name, const std::string& alt_names) {
        const std::string extensions = path(name + ".ext");
        std::ofstream(extensions) << "subjectAltName=" << alt_names
                                  << "\nbasicConstraints=CA:FALSE"
                                     "\nkeyUsage=digitalSignature"
                                     "\nextendedKeyUsage=serverAuth\n";
        Issued out{path(name + ".pem"), path(name + ".key")};
        openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", out.key, "-out", path(name + ".csr"), "-subj",
                 "/CN=" + name});
        openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", ca_file().string(), "-CAkey",
                 path("ca.key"), "-set_serial", std::to_string(++_serial), "-days", "2", "-extfile",
                 extensions, "-out", out.cert});
        return out;
    }

  private:
    std::string path(const std::string& name) const { return (_dir.path() / name).string(); }

    // Runs openssl with its output in a log of the folder; throws with that log on failure.
    void openssl(std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string log = path("openssl.log");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        pid_t pid = -1;
        const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            std::ifstream in(log);
            throw std::runtime_error("openssl " + args[1] + " failed:\n" +
                                     std::string(std::istreambuf_iterator<char>(in), {}));
        }
    }

    TempDir _dir{"test-ca"};
    int _serial = 0;
};

}  // namespace qcp_test
