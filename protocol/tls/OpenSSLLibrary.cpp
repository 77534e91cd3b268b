#include "protocol/tls/OpenSSLLibrary.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace velto {
namespace {

// The runtime name of OpenSSL 3's TLS library; it loads libcrypto, whose
// functions are found through it.
constexpr const char* kOpenSSLFileName = "libssl.so.3";

[[noreturn]] void openSSLUnavailable(const char* what, const char* reason) {
    std::fprintf(stderr, "cannot use %s: %s\n", what, reason ? reason : "unknown error");
    std::abort();
}

}  // namespace

OpenSSLLibrary::OpenSSLLibrary() {
    // Local: OpenSSL stays out of the host's global symbol scope, so that
    // what libcurl and libssh bind to inside it is OpenSSL's own.
    void* library = dlopen(kOpenSSLFileName, RTLD_NOW | RTLD_LOCAL);
    if (!library) openSSLUnavailable(kOpenSSLFileName, dlerror());
#define VELTO_OPENSSL_FIND(name)                                         \
    name = reinterpret_cast<decltype(name)>(dlsym(library, #name));      \
    if (!name) openSSLUnavailable(#name, dlerror());
    VELTO_OPENSSL_FUNCTIONS(VELTO_OPENSSL_FIND)
#undef VELTO_OPENSSL_FIND
}

const OpenSSLLibrary& OpenSSLLibrary::get() {
    static const OpenSSLLibrary library;
    return library;
}

}  // namespace velto

// OpenSSL's functions as the host calls them, each a forward to the one
// found in the library (the compiler holds each to OpenSSL's declaration).
namespace {
const velto::OpenSSLLibrary& openSSL() { return velto::OpenSSLLibrary::get(); }
}  // namespace

#define VELTO_OPENSSL_FORWARD extern "C" __attribute__((visibility("hidden")))

VELTO_OPENSSL_FORWARD long SSL_CTX_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg) {
    return openSSL().SSL_CTX_ctrl(ctx, cmd, larg, parg);
}
VELTO_OPENSSL_FORWARD void SSL_CTX_free(SSL_CTX* ctx) { openSSL().SSL_CTX_free(ctx); }
VELTO_OPENSSL_FORWARD void* SSL_CTX_get_default_passwd_cb_userdata(SSL_CTX* ctx) {
    return openSSL().SSL_CTX_get_default_passwd_cb_userdata(ctx);
}
VELTO_OPENSSL_FORWARD void* SSL_CTX_get_ex_data(const SSL_CTX* ctx, int index) {
    return openSSL().SSL_CTX_get_ex_data(ctx, index);
}
VELTO_OPENSSL_FORWARD SSL_verify_cb SSL_CTX_get_verify_callback(const SSL_CTX* ctx) {
    return openSSL().SSL_CTX_get_verify_callback(ctx);
}
VELTO_OPENSSL_FORWARD int SSL_CTX_get_verify_mode(const SSL_CTX* ctx) { return openSSL().SSL_CTX_get_verify_mode(ctx); }
VELTO_OPENSSL_FORWARD int SSL_CTX_load_verify_locations(SSL_CTX* ctx, const char* file, const char* path) {
    return openSSL().SSL_CTX_load_verify_locations(ctx, file, path);
}
VELTO_OPENSSL_FORWARD SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) { return openSSL().SSL_CTX_new(method); }
VELTO_OPENSSL_FORWARD void SSL_CTX_set_default_passwd_cb_userdata(SSL_CTX* ctx, void* data) {
    openSSL().SSL_CTX_set_default_passwd_cb_userdata(ctx, data);
}
VELTO_OPENSSL_FORWARD int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) {
    return openSSL().SSL_CTX_set_default_verify_paths(ctx);
}
VELTO_OPENSSL_FORWARD int SSL_CTX_set_ex_data(SSL_CTX* ctx, int index, void* data) {
    return openSSL().SSL_CTX_set_ex_data(ctx, index, data);
}
VELTO_OPENSSL_FORWARD uint64_t SSL_CTX_set_options(SSL_CTX* ctx, uint64_t options) {
    return openSSL().SSL_CTX_set_options(ctx, options);
}
VELTO_OPENSSL_FORWARD void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb callback) {
    openSSL().SSL_CTX_set_verify(ctx, mode, callback);
}
VELTO_OPENSSL_FORWARD int SSL_accept(SSL* ssl) { return openSSL().SSL_accept(ssl); }
VELTO_OPENSSL_FORWARD int SSL_connect(SSL* ssl) { return openSSL().SSL_connect(ssl); }
VELTO_OPENSSL_FORWARD long SSL_ctrl(SSL* ssl, int cmd, long larg, void* parg) {
    return openSSL().SSL_ctrl(ssl, cmd, larg, parg);
}
VELTO_OPENSSL_FORWARD void SSL_free(SSL* ssl) { openSSL().SSL_free(ssl); }
VELTO_OPENSSL_FORWARD SSL_CTX* SSL_get_SSL_CTX(const SSL* ssl) { return openSSL().SSL_get_SSL_CTX(ssl); }
VELTO_OPENSSL_FORWARD int SSL_get_error(const SSL* ssl, int result) { return openSSL().SSL_get_error(ssl, result); }
VELTO_OPENSSL_FORWARD void* SSL_get_ex_data(const SSL* ssl, int index) { return openSSL().SSL_get_ex_data(ssl, index); }
VELTO_OPENSSL_FORWARD int SSL_get_ex_data_X509_STORE_CTX_idx() { return openSSL().SSL_get_ex_data_X509_STORE_CTX_idx(); }
VELTO_OPENSSL_FORWARD int SSL_get_shutdown(const SSL* ssl) { return openSSL().SSL_get_shutdown(ssl); }
VELTO_OPENSSL_FORWARD SSL* SSL_new(SSL_CTX* ctx) { return openSSL().SSL_new(ctx); }
VELTO_OPENSSL_FORWARD int SSL_read(SSL* ssl, void* buffer, int size) { return openSSL().SSL_read(ssl, buffer, size); }
VELTO_OPENSSL_FORWARD void SSL_set_bio(SSL* ssl, BIO* reading, BIO* writing) {
    openSSL().SSL_set_bio(ssl, reading, writing);
}
VELTO_OPENSSL_FORWARD int SSL_set_ex_data(SSL* ssl, int index, void* data) {
    return openSSL().SSL_set_ex_data(ssl, index, data);
}
VELTO_OPENSSL_FORWARD int SSL_shutdown(SSL* ssl) { return openSSL().SSL_shutdown(ssl); }
VELTO_OPENSSL_FORWARD int SSL_write(SSL* ssl, const void* buffer, int size) {
    return openSSL().SSL_write(ssl, buffer, size);
}
VELTO_OPENSSL_FORWARD const SSL_METHOD* TLS_client_method() { return openSSL().TLS_client_method(); }
VELTO_OPENSSL_FORWARD const SSL_METHOD* TLS_method() { return openSSL().TLS_method(); }
VELTO_OPENSSL_FORWARD const SSL_METHOD* TLS_server_method() { return openSSL().TLS_server_method(); }
VELTO_OPENSSL_FORWARD long BIO_ctrl(BIO* bio, int cmd, long larg, void* parg) {
    return openSSL().BIO_ctrl(bio, cmd, larg, parg);
}
VELTO_OPENSSL_FORWARD size_t BIO_ctrl_pending(BIO* bio) { return openSSL().BIO_ctrl_pending(bio); }
VELTO_OPENSSL_FORWARD int BIO_free(BIO* bio) { return openSSL().BIO_free(bio); }
VELTO_OPENSSL_FORWARD int BIO_new_bio_pair(BIO** first, size_t firstBuffer, BIO** second, size_t secondBuffer) {
    return openSSL().BIO_new_bio_pair(first, firstBuffer, second, secondBuffer);
}
VELTO_OPENSSL_FORWARD int BIO_read(BIO* bio, void* data, int size) { return openSSL().BIO_read(bio, data, size); }
VELTO_OPENSSL_FORWARD int BIO_write(BIO* bio, const void* data, int size) {
    return openSSL().BIO_write(bio, data, size);
}
VELTO_OPENSSL_FORWARD void CRYPTO_free(void* pointer, const char* file, int line) {
    openSSL().CRYPTO_free(pointer, file, line);
}
VELTO_OPENSSL_FORWARD int CRYPTO_memcmp(const void* first, const void* second, size_t size) {
    return openSSL().CRYPTO_memcmp(first, second, size);
}
VELTO_OPENSSL_FORWARD void ERR_clear_error() { openSSL().ERR_clear_error(); }
VELTO_OPENSSL_FORWARD unsigned long ERR_get_error() { return openSSL().ERR_get_error(); }
VELTO_OPENSSL_FORWARD const char* ERR_reason_error_string(unsigned long error) {
    return openSSL().ERR_reason_error_string(error);
}
VELTO_OPENSSL_FORWARD int EVP_DecodeBlock(unsigned char* to, const unsigned char* from, int size) {
    return openSSL().EVP_DecodeBlock(to, from, size);
}
VELTO_OPENSSL_FORWARD int EVP_Digest(const void* data, size_t count, unsigned char* digest, unsigned int* size,
                                     const EVP_MD* type, ENGINE* engine) {
    return openSSL().EVP_Digest(data, count, digest, size, type, engine);
}
VELTO_OPENSSL_FORWARD int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* digest, unsigned int* size) {
    return openSSL().EVP_DigestFinal_ex(ctx, digest, size);
}
VELTO_OPENSSL_FORWARD int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* engine) {
    return openSSL().EVP_DigestInit_ex(ctx, type, engine);
}
VELTO_OPENSSL_FORWARD int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
    return openSSL().EVP_DigestUpdate(ctx, data, count);
}
VELTO_OPENSSL_FORWARD int EVP_DigestVerify(EVP_MD_CTX* ctx, const unsigned char* signature, size_t signatureSize,
                                           const unsigned char* signed_, size_t signedSize) {
    return openSSL().EVP_DigestVerify(ctx, signature, signatureSize, signed_, signedSize);
}
VELTO_OPENSSL_FORWARD int EVP_DigestVerifyInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** keyContext, const EVP_MD* type,
                                               ENGINE* engine, EVP_PKEY* key) {
    return openSSL().EVP_DigestVerifyInit(ctx, keyContext, type, engine, key);
}
VELTO_OPENSSL_FORWARD int EVP_EncodeBlock(unsigned char* to, const unsigned char* from, int size) {
    return openSSL().EVP_EncodeBlock(to, from, size);
}
VELTO_OPENSSL_FORWARD void EVP_MD_CTX_free(EVP_MD_CTX* ctx) { openSSL().EVP_MD_CTX_free(ctx); }
VELTO_OPENSSL_FORWARD EVP_MD_CTX* EVP_MD_CTX_new() { return openSSL().EVP_MD_CTX_new(); }
VELTO_OPENSSL_FORWARD void EVP_PKEY_free(EVP_PKEY* key) { openSSL().EVP_PKEY_free(key); }
VELTO_OPENSSL_FORWARD int EVP_PKEY_get_base_id(const EVP_PKEY* key) { return openSSL().EVP_PKEY_get_base_id(key); }
VELTO_OPENSSL_FORWARD int EVP_PKEY_get_raw_public_key(const EVP_PKEY* key, unsigned char* bytes, size_t* size) {
    return openSSL().EVP_PKEY_get_raw_public_key(key, bytes, size);
}
VELTO_OPENSSL_FORWARD EVP_PKEY* EVP_PKEY_new_raw_private_key(int type, ENGINE* engine, const unsigned char* bytes,
                                                             size_t size) {
    return openSSL().EVP_PKEY_new_raw_private_key(type, engine, bytes, size);
}
VELTO_OPENSSL_FORWARD EVP_PKEY* EVP_PKEY_new_raw_public_key(int type, ENGINE* engine, const unsigned char* bytes,
                                                            size_t size) {
    return openSSL().EVP_PKEY_new_raw_public_key(type, engine, bytes, size);
}
VELTO_OPENSSL_FORWARD const EVP_MD* EVP_sha256() { return openSSL().EVP_sha256(); }
VELTO_OPENSSL_FORWARD void OPENSSL_cleanse(void* pointer, size_t size) { openSSL().OPENSSL_cleanse(pointer, size); }
VELTO_OPENSSL_FORWARD void OPENSSL_thread_stop() { openSSL().OPENSSL_thread_stop(); }
VELTO_OPENSSL_FORWARD EVP_PKEY* PEM_read_PUBKEY(FILE* file, EVP_PKEY** key, pem_password_cb* callback, void* data) {
    return openSSL().PEM_read_PUBKEY(file, key, callback, data);
}
VELTO_OPENSSL_FORWARD int RAND_bytes(unsigned char* bytes, int count) { return openSSL().RAND_bytes(bytes, count); }
VELTO_OPENSSL_FORWARD unsigned char* SHA256(const unsigned char* data, size_t size, unsigned char* digest) {
    return openSSL().SHA256(data, size, digest);
}
VELTO_OPENSSL_FORWARD X509* X509_STORE_CTX_get_current_cert(const X509_STORE_CTX* ctx) {
    return openSSL().X509_STORE_CTX_get_current_cert(ctx);
}
VELTO_OPENSSL_FORWARD int X509_STORE_CTX_get_error_depth(const X509_STORE_CTX* ctx) {
    return openSSL().X509_STORE_CTX_get_error_depth(ctx);
}
VELTO_OPENSSL_FORWARD void* X509_STORE_CTX_get_ex_data(const X509_STORE_CTX* ctx, int index) {
    return openSSL().X509_STORE_CTX_get_ex_data(ctx, index);
}
VELTO_OPENSSL_FORWARD int X509_check_host(X509* certificate, const char* name, size_t size, unsigned int flags,
                                          char** peerName) {
    return openSSL().X509_check_host(certificate, name, size, flags, peerName);
}
VELTO_OPENSSL_FORWARD int X509_check_ip_asc(X509* certificate, const char* address, unsigned int flags) {
    return openSSL().X509_check_ip_asc(certificate, address, flags);
}
