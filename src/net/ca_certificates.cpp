#include "net/ca_certificates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "base/helpers.h"
#include "net/async_core.h"

namespace quilloncloudpublish {
namespace {

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "not a regular file";
}

struct fd_owner {
    int fd;
    ~fd_owner() {
        if (fd >= 0)
            ::close(fd);
    }
};

struct bio_deleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

result<std::shared_ptr<const ca_certificates>> ca_certificates::load(const std::string& path) {
    assert(!async_core::in_loop_thread() && "never on the network thread");
    auto loaded = std::make_shared<ca_certificates>();
    loaded->_path = path;
    const auto fail = [&](const std::string& what) {
        return failure{format_text("the CA file %s (ca_bundle) %s", path.c_str(), what.c_str())};
    };
    // Looked at before it is opened: opening a FIFO or a device could wait or act.
    struct stat seen {};
    if (::stat(path.c_str(), &seen) != 0)
        return fail(format_text("cannot be opened: %s", std::strerror(errno)));
    if (!S_ISREG(seen.st_mode))
        return fail(format_text("is %s, not a file of certificates", kind_of(seen.st_mode)));
    // Non-blocking all the same: what is opened may have been swapped for a FIFO meanwhile.
    fd_owner file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0)
        return fail(format_text("cannot be opened: %s", std::strerror(errno)));
    if (::fstat(file.fd, &seen) != 0 || !S_ISREG(seen.st_mode))
        return fail(format_text("is %s, not a file of certificates", kind_of(seen.st_mode)));
    if (seen.st_size > max_bytes)
        return fail(format_text("is larger than %lld MiB", max_bytes / (1024 * 1024)));
    std::string text;
    char piece[65536];
    while (true) {
        const ssize_t got = ::read(file.fd, piece, sizeof piece);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(format_text("cannot be read: %s", std::strerror(errno)));
        if (got == 0)
            break;
        text.append(piece, static_cast<size_t>(got));
        if (text.size() > static_cast<size_t>(max_bytes))
            return fail(format_text("is larger than %lld MiB", max_bytes / (1024 * 1024)));
    }
    std::unique_ptr<BIO, bio_deleter> bio(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio)
        return fail("could not be read into memory");
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        loaded->_certificates.emplace_back(certificate);
    // The end of the text reads as an error too; one that is not a PEM certificate is reported
    // only when nothing could be taken.
    ERR_clear_error();
    if (loaded->_certificates.empty())
        return fail("holds no PEM certificate");
    return std::shared_ptr<const ca_certificates>(std::move(loaded));
}

result<void> ca_certificates::add_to(X509_STORE* store) const {
    for (const auto& certificate : _certificates) {
        if (X509_STORE_add_cert(store, certificate.get()) != 1) {
            // Already in the store (the system's own CA named again) is no failure.
            const unsigned long error = ERR_peek_last_error();
            ERR_clear_error();
            if (ERR_GET_REASON(error) == X509_R_CERT_ALREADY_IN_HASH_TABLE)
                continue;
            return failure{format_text(
                "a certificate of the CA file %s (ca_bundle) could not be trusted", _path.c_str())};
        }
    }
    return done();
}

}  // namespace quilloncloudpublish
