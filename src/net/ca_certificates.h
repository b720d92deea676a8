// The certificates of a ca_bundle file, read and checked before any connection and away from the
// network thread: a file that could block on open (a FIFO, a hung network mount) or read forever
// would otherwise stall every transfer inside the TLS setup, out of reach of a stop.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace quilloncloudpublish {

class ca_certificates {
  public:
    // The most a CA file may hold: a system's whole store is well under 1 MiB.
    static constexpr long long max_bytes = 16LL * 1024 * 1024;

    // Reads `path`: a regular file, readable, at most max_bytes, holding at least one PEM
    // certificate. Never on the network thread. A failure names the file and what is wrong.
    static result<std::shared_ptr<const ca_certificates>> load(const std::string& path);

    const std::string& path() const { return _path; }
    // Adds every certificate to `store`; fails when one cannot be added.
    result<void> add_to(X509_STORE* store) const;

  private:
    struct x509_deleter {
        void operator()(X509* certificate) const { X509_free(certificate); }
    };

    std::string _path;
    std::vector<std::unique_ptr<X509, x509_deleter>> _certificates;
};

}  // namespace quilloncloudpublish
