#pragma once

#include <filesystem>
#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ProcessRunner.hpp"
#include "protocol/wire/Base64.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto::test {

// Signs compact EdDSA tokens the way the cloud would, with programs that
// share no code with the host: `openssl pkeyutl -sign -rawin` over segments
// this helper encodes, and python3-jwt encoding whole tokens itself. One
// Ed25519 key per instance, made by `openssl genpkey` in `folder`.
class TokenSigners {
public:
    explicit TokenSigners(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", keyFile().string()});
        const std::string der = run({"openssl", "pkey", "-in", keyFile().string(), "-pubout", "-outform", "DER"});
        // The SubjectPublicKeyInfo of an Ed25519 key ends with the 32 raw bytes.
        keyX_ = base64url(der.substr(der.size() - 32));
    }

    // The public key as the key set's base64url "x".
    const std::string& keyX() const { return keyX_; }
    std::filesystem::path keyFile() const { return folder_ / "signing-key.pem"; }

    std::string signWithOpenSSL(const Json& payload, const Json& header = Json{{"alg", "EdDSA"}, {"typ", "JWT"}}) {
        const std::string input = base64url(header.dump()) + "." + base64url(payload.dump());
        const auto inputFile = folder_ / "signing-input";
        std::ofstream(inputFile, std::ios::binary) << input;
        const std::string signature = run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", keyFile().string(),
                                           "-in", inputFile.string()});
        return input + "." + base64url(signature);
    }

    std::string signWithPyJWT(const Json& payload) {
        const std::string script =
            "import json, sys, jwt\n"
            "key = open(sys.argv[1]).read()\n"
            "sys.stdout.write(jwt.encode(json.load(sys.stdin), key, algorithm='EdDSA'))\n";
        return run({"/usr/bin/python3", "-c", script, keyFile().string()}, payload.dump());
    }

    static std::string base64url(const std::string& bytes) {
        std::string text = Base64::encode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        for (char& c : text) {
            if (c == '+') c = '-';
            if (c == '/') c = '_';
        }
        while (!text.empty() && text.back() == '=') text.pop_back();
        return text;
    }

private:
    static std::string run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
        ProcessRequest request;
        request.argv = std::move(argv);
        request.standardInput = std::move(input);
        request.timeout = std::chrono::seconds(60);
        const ProcessResult result = ProcessRunner::shared().run(request);
        if (!result.succeeded()) {
            throw std::runtime_error(request.argv[0] + " failed: " + result.standardError);
        }
        return result.standardOutput;
    }

    std::filesystem::path folder_;
    std::string keyX_;
};

}  // namespace velto::test
