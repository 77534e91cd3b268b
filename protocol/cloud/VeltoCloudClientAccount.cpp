#include "protocol/cloud/VeltoCloudClient.hpp"

#include "protocol/cloud/CloudAck.hpp"
#include "protocol/cloud/CloudCredentialKeys.hpp"
#include "protocol/http/HTTPURL.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {

std::string VeltoCloudClient::authorizeURL(const std::string& clientID, const std::string& redirectURI,
                                           const std::string& state, const std::string& codeChallenge,
                                           const std::string& scope,
                                           const std::optional<std::string>& identityProvider) const {
    const std::string base = baseURL();
    const auto url = HTTPURL::parse(base);
    if (!url) throw CloudAPIError::notConfigured();
    requireSecureBaseURL(base);
    // The page lives at the origin's root whatever path the API base has.
    auto text = url->rebuilt(url->scheme, "/v1/oauth/authorize");
    if (!text) throw CloudAPIError::notConfigured();
    std::string query = "response_type=code&client_id=" + urlQueryValue(clientID) +
                        "&redirect_uri=" + urlQueryValue(redirectURI) + "&state=" + urlQueryValue(state) +
                        "&code_challenge=" + urlQueryValue(codeChallenge) + "&code_challenge_method=S256" +
                        "&scope=" + urlQueryValue(scope);
    if (identityProvider && !identityProvider->empty()) query += "&idp=" + urlQueryValue(*identityProvider);
    return *text + "?" + query;
}

boost::asio::awaitable<void> VeltoCloudClient::storeAccountEmail() {
    try {
        auto read = fetchMe();
        const CloudUser user = co_await std::move(read);
        if (auto store = tokenStore()) store->setCloudToken(CloudCredentialKeys::email, user.email);
    } catch (const CloudAPIError&) {
        // The session stands; the e-mail is learnt at the next account read.
    }
}

boost::asio::awaitable<CloudTokens> VeltoCloudClient::exchangeAuthorizationCode(std::string clientID, std::string code,
                                                                                std::string redirectURI,
                                                                                std::string codeVerifier) {
    Json body{{"grant_type", "authorization_code"}, {"client_id", clientID},         {"code", code},
              {"redirect_uri", redirectURI},        {"code_verifier", codeVerifier}, {"machine_id", machineID()}};
    auto exchange = send<CloudTokens>({.path = "/v1/oauth/token", .method = "POST", .body = std::move(body),
                                       .retryOnUnauthorized = true});
    const CloudTokens tokens = co_await std::move(exchange);
    saveSession(tokens, email().value_or(""));
    auto account = storeAccountEmail();
    co_await std::move(account);
    co_return tokens;
}

boost::asio::awaitable<CloudTokens> VeltoCloudClient::signInWithApple(std::string identityToken,
                                                                      std::optional<std::string> givenEmail,
                                                                      std::optional<std::string> fullName) {
    Json body{{"identity_token", identityToken}, {"machine_id", machineID()}};
    if (givenEmail && !givenEmail->empty()) body["email"] = *givenEmail;
    if (fullName && !fullName->empty()) body["full_name"] = *fullName;
    auto exchange = send<CloudTokens>({.path = "/v1/auth/oauth/apple", .method = "POST", .body = std::move(body),
                                       .retryOnUnauthorized = true});
    const CloudTokens tokens = co_await std::move(exchange);
    // An e-mail Apple gave, even an empty one, wins over the stored one.
    saveSession(tokens, givenEmail ? *givenEmail : email().value_or("apple-user"));
    auto account = storeAccountEmail();
    co_await std::move(account);
    co_return tokens;
}

boost::asio::awaitable<CloudTokens> VeltoCloudClient::signInWithPassword(std::string path, std::string email,
                                                                         std::string password) {
    Json body{{"email", email}, {"password", std::move(password)}, {"machine_id", machineID()}};
    auto exchange = send<CloudTokens>({.path = std::move(path), .method = "POST", .body = std::move(body),
                                       .retryOnUnauthorized = true});
    const CloudTokens tokens = co_await std::move(exchange);
    saveSession(tokens, email);
    co_return tokens;
}

boost::asio::awaitable<CloudTokens> VeltoCloudClient::registerAccount(std::string email, std::string password) {
    auto signIn = signInWithPassword("/v1/auth/register", std::move(email), std::move(password));
    co_return co_await std::move(signIn);
}

boost::asio::awaitable<CloudTokens> VeltoCloudClient::login(std::string email, std::string password) {
    auto signIn = signInWithPassword("/v1/auth/login", std::move(email), std::move(password));
    co_return co_await std::move(signIn);
}

boost::asio::awaitable<CloudUser> VeltoCloudClient::fetchMe() {
    auto read = send<CloudUser>({.path = "/v1/me", .authorized = true, .retryOnUnauthorized = true});
    co_return co_await std::move(read);
}

boost::asio::awaitable<void> VeltoCloudClient::deleteAccount(std::string confirmEmail) {
    Json body{{"confirm_email", UnicodeText::trimmed(confirmEmail)}};
    auto removal = send<CloudAck>({.path = "/v1/me", .method = "DELETE", .body = std::move(body), .authorized = true,
                                   .retryOnUnauthorized = true});
    co_await std::move(removal);
    try {
        signOut(true);
    } catch (const Error& error) {
        throw Error(error.domain(), error.code(), "The account was deleted. " + error.message());
    }
}

}  // namespace velto
