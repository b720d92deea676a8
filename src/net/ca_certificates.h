// The certificates of a ca_bundle file, read and checked before any connection and away from the
// network thread: a file that could block on open (a FIFO, a hung network mount) or read forever
// would otherwise stall every transfer inside the TLS setup, out of reach of a stop.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace quilloncloudpublish {

class ca_certificates {
  public:
    // The most a CA file may hold: a system's whole store is well under 1 MiB.
    static constexpr long long max_bytes = 16LL * 1024 * 1024;

    // Reads `path`: a regular file, readable, at most max_bytes, holding at least one PEM
    // certificate. Never on the network thread. What is wrong, naming the file, in problem().
    static std::shared_ptr<const ca_certificates> load(const std::string& path);

    const std::string& path() const { return _path; }
    // Empty when the file could be used.
    const std::string& problem() const { return _problem; }
    // Adds every certificate to `store`; false (and why in `why`) when one cannot be added.
    bool add_to(X509_STORE* store, std::string& why) const;

  private:
    struct x509_deleter {
        void operator()(X509* certificate) const { X509_free(certificate); }
    };

    std::string _path;
    std::string _problem;
    std::vector<std::unique_ptr<X509, x509_deleter>> _certificates;
};

}  // namespace quilloncloudpublish
