#pragma once

#include <libsecret/secret.h>

namespace velto {

// libsecret, opened the first time the host reads or writes a secret rather
// than when it starts. Call through libsecret():
// libsecret().password_lookup_binary_sync(...). get() throws
// std::runtime_error when it cannot be opened.
class SecretLibrary {
public:
    static const SecretLibrary& get();

    // The functions the secret store calls, under their names without "secret_".
#define VELTO_SECRET_FUNCTIONS(X)                                                                           \
    X(service_get_sync) X(service_search_sync) X(password_lookup_binary_sync)                              \
    X(password_store_binary_sync) X(password_clear_sync) X(attributes_build) X(item_get_attributes)       \
    X(item_get_locked) X(value_new) X(value_get) X(value_unref)

#define VELTO_SECRET_POINTER(name) decltype(&::secret_##name) name = nullptr;
    VELTO_SECRET_FUNCTIONS(VELTO_SECRET_POINTER)
#undef VELTO_SECRET_POINTER

private:
    SecretLibrary();
};

inline const SecretLibrary& libsecret() { return SecretLibrary::get(); }

}  // namespace velto
