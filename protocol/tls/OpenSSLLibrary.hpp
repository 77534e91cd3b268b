#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velto {

// libssl and libcrypto, opened the first time the host calls OpenSSL rather
// than when it starts. Both are built to bind every symbol at load, about a
// quarter of all the binding the window's start waited for before main,
// while the first TLS connection or digest comes only once the runtime runs.
//
// Nothing calls through this class: the host's code, and Asio's TLS layer
// in its headers, call OpenSSL's functions by their own names, and each of
// those is defined in OpenSSLLibrary.cpp as a forward to the function found
// here. The forwards are hidden, so they serve only the library they are
// linked into and never stand in for OpenSSL inside a library that loads it
// itself (libcurl, libssh). A function the host starts calling is one more
// entry below and one more forward. When the library cannot be opened the
// process ends with the loader's reason, as it did at start when it was linked.
class OpenSSLLibrary {
public:
    static const OpenSSLLibrary& get();

#define VELTO_OPENSSL_FUNCTIONS(X)                                                                          \
    X(SSL_CTX_ctrl) X(SSL_CTX_free) X(SSL_CTX_get_default_passwd_cb_userdata) X(SSL_CTX_get_ex_data)       \
    X(SSL_CTX_get_verify_callback) X(SSL_CTX_get_verify_mode) X(SSL_CTX_load_verify_locations)            \
    X(SSL_CTX_new) X(SSL_CTX_set_default_passwd_cb_userdata) X(SSL_CTX_set_default_verify_paths)          \
    X(SSL_CTX_set_ex_data) X(SSL_CTX_set_options) X(SSL_CTX_set_verify) X(SSL_accept) X(SSL_connect)      \
    X(SSL_ctrl) X(SSL_free) X(SSL_get_SSL_CTX) X(SSL_get_error) X(SSL_get_ex_data)                        \
    X(SSL_get_ex_data_X509_STORE_CTX_idx) X(SSL_get_shutdown) X(SSL_new) X(SSL_read) X(SSL_set_bio)       \
    X(SSL_set_ex_data) X(SSL_shutdown) X(SSL_write) X(TLS_client_method) X(TLS_method)                    \
    X(TLS_server_method) X(BIO_ctrl) X(BIO_ctrl_pending) X(BIO_free) X(BIO_new_bio_pair) X(BIO_read)      \
    X(BIO_write) X(CRYPTO_free) X(CRYPTO_memcmp) X(ERR_clear_error) X(ERR_get_error)                      \
    X(ERR_reason_error_string) X(EVP_DecodeBlock) X(EVP_Digest) X(EVP_DigestFinal_ex)                     \
    X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_DigestVerify) X(EVP_DigestVerifyInit)                 \
    X(EVP_EncodeBlock) X(EVP_MD_CTX_free) X(EVP_MD_CTX_new) X(EVP_PKEY_free) X(EVP_PKEY_get_base_id)      \
    X(EVP_PKEY_get_raw_public_key) X(EVP_PKEY_new_raw_private_key) X(EVP_PKEY_new_raw_public_key)        \
    X(EVP_sha256) X(OPENSSL_cleanse) X(OPENSSL_thread_stop) X(PEM_read_PUBKEY) X(RAND_bytes) X(SHA256)   \
    X(X509_STORE_CTX_get_current_cert) X(X509_STORE_CTX_get_error_depth) X(X509_STORE_CTX_get_ex_data)    \
    X(X509_check_host) X(X509_check_ip_asc)

#define VELTO_OPENSSL_POINTER(name) decltype(&::name) name = nullptr;
    VELTO_OPENSSL_FUNCTIONS(VELTO_OPENSSL_POINTER)
#undef VELTO_OPENSSL_POINTER

private:
    OpenSSLLibrary();
};

}  // namespace velto
