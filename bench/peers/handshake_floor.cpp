// The floor under a live probe's CPU: full TLS handshakes between the probe's own client
// context and a server configured like an imitated device, over an in-memory BIO pair, so that
// no socket, kernel or event loop takes part. Prints the client's and the server's CPU per
// handshake (each side's calls timed separately on this thread's CPU clock) as one JSON object.
// With --exchange, each handshake is followed by what a probe does next: the client sends a
// GET, the server answers with a small reply, the client reads it (and with it the server's
// session tickets, which the handshake alone never reads).
//
//   handshake_floor [--handshakes N] [--exchange]

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "probe/probe.h"

namespace {

double thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "handshake_floor: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

// An imitated device of today: TLS 1.2 and 1.3, a self-signed ECDSA P-256 certificate.
SSL_CTX* server_context() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) fail("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) fail("key");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("floor"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, key, EVP_sha256()) == 0) fail("X509_sign");
    if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
        fail("certificate");
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

// Each side's calls go through a function of its own, never inlined, so that an instruction
// profile (valgrind --tool=callgrind) tells the client's share from the server's too.
template <typename Call>
[[gnu::noinline]] auto client_side(double& total, Call&& call) {
    const double start = thread_cpu();
    auto result = call();
    total += thread_cpu() - start;
    return result;
}
template <typename Call>
[[gnu::noinline]] auto server_side(double& total, Call&& call) {
    const double start = thread_cpu();
    auto result = call();
    total += thread_cpu() - start;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    long handshakes = 2000;
    bool exchange = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--handshakes") == 0 && i + 1 < argc) {
            handshakes = std::strtol(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--exchange") == 0) {
            exchange = true;
        } else {
            std::fprintf(stderr, "usage: handshake_floor [--handshakes N] [--exchange]\n");
            return 2;
        }
    }
    // The probe's own client context, so that the floor never drifts from what a scan uses.
    probe::Run probe_run;
    SSL_CTX* client_ctx = probe_run.client().tls().native_handle();
    SSL_CTX* server_ctx = server_context();

    double client_cpu = 0;
    double server_cpu = 0;
    std::string version;
    std::string cipher;
    for (long n = 0; n < handshakes; ++n) {
        BIO* client_bio = nullptr;
        BIO* server_bio = nullptr;
        if (BIO_new_bio_pair(&client_bio, 0, &server_bio, 0) != 1) fail("BIO_new_bio_pair");
        SSL* client = client_side(client_cpu, [&] {
            SSL* ssl = SSL_new(client_ctx);
            SSL_set_bio(ssl, client_bio, client_bio);
            SSL_set_connect_state(ssl);
            return ssl;
        });
        SSL* server = server_side(server_cpu, [&] {
            SSL* ssl = SSL_new(server_ctx);
            SSL_set_bio(ssl, server_bio, server_bio);
            SSL_set_accept_state(ssl);
            return ssl;
        });
        bool client_done = false;
        bool server_done = false;
        for (int round = 0; !(client_done && server_done); ++round) {
            if (round > 20) fail("handshake does not finish");
            if (!client_done) {
                const int r = client_side(client_cpu, [&] { return SSL_do_handshake(client); });
                if (r == 1) {
                    client_done = true;
                } else if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ) {
                    fail("client handshake");
                }
            }
            if (!server_done) {
                const int r = server_side(server_cpu, [&] { return SSL_do_handshake(server); });
                if (r == 1) {
                    server_done = true;
                } else if (SSL_get_error(server, r) != SSL_ERROR_WANT_READ) {
                    fail("server handshake");
                }
            }
        }
        if (exchange) {
            static constexpr char request[] =
                "GET /api/common/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            static constexpr char reply[] =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 104\r\n\r\n"
                "{\"error\":{\"phoneName\":\"WB-0.1\",\"StationMode\":\"1\",\"firmware\":\"1.0.1\","
                "\"mac\":\"02:00:7f:00:00:01\"},\"code\":0}";
            char buffer[4096];
            client_side(client_cpu, [&] { return SSL_write(client, request, sizeof request - 1); });
            if (server_side(server_cpu, [&] { return SSL_read(server, buffer, sizeof buffer); }) <=
                0) {
                fail("server read");
            }
            server_side(server_cpu, [&] { return SSL_write(server, reply, sizeof reply - 1); });
            if (client_side(client_cpu, [&] { return SSL_read(client, buffer, sizeof buffer); }) <=
                0) {
                fail("client read");
            }
        }
        if (n == 0) {
            version = SSL_get_version(client);
            cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(client));
        }
        client_side(client_cpu, [&] {
            SSL_free(client);
            return 0;
        });
        server_side(server_cpu, [&] {
            SSL_free(server);
            return 0;
        });
    }
    std::printf(
        "{\"handshakes\": %ld, \"exchange\": %s, \"client_cpu_per_handshake_us\": %.1f, "
        "\"server_cpu_per_handshake_us\": %.1f, \"version\": \"%s\", \"cipher\": \"%s\"}\n",
        handshakes, exchange ? "true" : "false", client_cpu / static_cast<double>(handshakes) * 1e6,
        server_cpu / static_cast<double>(handshakes) * 1e6, version.c_str(), cipher.c_str());
    SSL_CTX_free(server_ctx);
    return 0;
}
