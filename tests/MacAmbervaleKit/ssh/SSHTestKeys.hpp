#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace velto::test {

// A client key pair made by the protocol engine, with its OpenSSH public line.
struct SSHTestKey {
    std::shared_ptr<ssh_key_struct> key;

    static SSHTestKey generate(ssh_keytypes_e type = SSH_KEYTYPE_ED25519, int bits = 0) {
        ssh_key key = nullptr;
        if (ssh_pki_generate(type, bits, &key) != SSH_OK) throw std::runtime_error("key generation failed");
        return {std::shared_ptr<ssh_key_struct>(key, [](ssh_key k) { ssh_key_free(k); })};
    }

    std::string typeName() const { return ssh_key_type_to_char(ssh_key_type(key.get())); }

    std::string base64() const {
        char* text = nullptr;
        if (ssh_pki_export_pubkey_base64(key.get(), &text) != SSH_OK) throw std::runtime_error("export failed");
        std::string out(text);
        ssh_string_free_char(text);
        return out;
    }

    std::string line(const std::string& comment = "") const {
        return typeName() + " " + base64() + (comment.empty() ? "" : " " + comment);
    }
};

}  // namespace velto::test
