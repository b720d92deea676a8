/*
 * Builds the TLS context that connections handshake with: protocol limits and the ClientHello hook
 * first, then the certificate chain, then the private key, which is checked against the
 * certificate loaded before it. A failure with either file throws, so no half-configured context
 * is returned.
 */
#include "client_stream.h"

#include <stdexcept>

namespace vod_service {

net::ssl::context make_tls_context(const Options& options, SSL_client_hello_cb_fn on_hello) {
    net::ssl::context context(net::ssl::context::tls_server);
    context.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                        net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                        net::ssl::context::no_tlsv1_1 | net::ssl::context::no_compression |
                        net::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_client_hello_cb(context.native_handle(), on_hello, nullptr);
    error_code ec;
    context.use_certificate_chain_file(options.tls_cert.string(), ec);
    if (ec) {
        throw std::runtime_error("cannot use certificate file " + options.tls_cert.string() + ": " +
                                 ec.message());
    }
    context.use_private_key_file(options.tls_key.string(), net::ssl::context::pem, ec);
    // The match is tested only if the key loaded, so an empty `ec` here means a mismatch.
    if (ec || SSL_CTX_check_private_key(context.native_handle()) != 1) {
        throw std::runtime_error(
            "cannot use private key file " + options.tls_key.string() +
            (ec ? ": " + ec.message() : ": it does not match the certificate"));
    }
    return context;
}

}  // namespace vod_service
