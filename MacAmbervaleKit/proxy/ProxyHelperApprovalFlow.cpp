#include "MacAmbervaleKit/proxy/ProxyHelperApprovalFlow.hpp"

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/proxy/AmbervaleProxyHelperApprovalPolicy.hpp"
#include "MacAmbervaleKit/proxy/ProxyHelperAvailability.hpp"
#include "protocol/proxy/AmbervaleSystemProxy.hpp"
#include "protocol/proxy/ProxyProfileValidator.hpp"
#include "protocol/wire/JSONDate.hpp"
#include "protocol/wire/UUIDString.hpp"

namespace velto {
namespace {

using Known = ProxyHelperApprovalStatus::Known;
using Availability = ProxyHelperApprovalStatus::Availability;

std::string yesNo(bool value) { return value ? "true" : "false"; }
bool isReady(const Availability& availability) { return ProxyHelperAvailability::is(availability, Known::ready); }

}  // namespace

ProxyHelperApprovalFlow::ProxyHelperApprovalFlow(std::shared_ptr<AmbervaleProxyHelper> helper,
                                                 std::filesystem::path bundle,
                                                 std::shared_ptr<IUserNotifications> notifications,
                                                 std::shared_ptr<AmbervaleUserProxy> userProxy)
    : helper_(std::move(helper)),
      bundle_(std::move(bundle)),
      notifications_(std::move(notifications)),
      userProxy_(std::move(userProxy)) {}

ProxyHelperApprovalStatus ProxyHelperApprovalFlow::statusFor(const Availability& availability, bool hasActiveProfile,
                                                            const ProxyHelperApprovalMemory& memory) const {
    return ProxyHelperApprovalStatus::make(availability, registrationError_, hasActiveProfile, memory.dismissed(),
                                           AmbervaleProxyHelperApprovalPolicy::isRegistrableBundlePath(bundle_.string()),
                                           helper_->helperInBundle());
}

// Once the helper runs, an earlier "Not now" and any open question go, so a
// later loss of approval asks again.
void ProxyHelperApprovalFlow::clearWhenReady(const ProxyHelperApprovalStatus& status,
                                             ProxyHelperApprovalMemory& memory) {
    if (status.level != ProxyHelperApprovalStatus::Level::ready) return;
    if (memory.defaults) memory.defaults->setBool(ProxyHelperApprovalMemory::dismissedKey, false);
    prompt_.reset();
}

boost::asio::awaitable<ProxyHelperApprovalStatus> ProxyHelperApprovalFlow::approvalStatus(
    std::optional<bool> hasActiveProfile, ProxyHelperApprovalMemory& memory) {
    auto helper = helper_;
    auto work = [helper] { return helper->availability(); };

    const auto availability = co_await BlockingWork::run(std::move(work));
    status_ = statusFor(availability, hasActiveProfile.value_or(status_.hasActiveProfile), memory);
    clearWhenReady(status_, memory);
    co_return status_;
}

boost::asio::awaitable<IProxyHelperApproval::Evaluation> ProxyHelperApprovalFlow::currentStatus(
    bool hasActiveProfile, ProxyHelperApprovalMemory& memory) {
    co_await approvalStatus(hasActiveProfile, memory);
    co_return Evaluation{status_, prompt_};
}

boost::asio::awaitable<IProxyHelperApproval::Evaluation> ProxyHelperApprovalFlow::reloadHelper(
    std::string reason, ProxyHelperApprovalMemory& memory) {
    co_await reload(reason, memory);
    co_return Evaluation{status_, prompt_};
}

boost::asio::awaitable<IProxyHelperApproval::Evaluation> ProxyHelperApprovalFlow::evaluate(
    bool hasActiveProfile, ProxyHelperApprovalMemory& memory) {
    auto helper = helper_;
    const bool registrable = AmbervaleProxyHelperApprovalPolicy::isRegistrableBundlePath(bundle_.string());
    const bool inBundle = helper_->helperInBundle();
    auto work = [helper] { return helper->availability(); };

    auto availability = co_await BlockingWork::run(std::move(work));
    auto input = [&] {
        return ProxyHelperApprovalInput{availability,
                                        hasActiveProfile,
                                        memory.dismissed(),
                                        memory.promptedThisLaunch,
                                        memory.promptedAffirmativeThisLaunch,
                                        memory.registrationAttempted,
                                        registrable,
                                        inBundle};
    };
    using Kind = ProxyHelperApprovalAction::Kind;
    if (AmbervaleProxyHelperApprovalPolicy::decide(input()).kind == Kind::register_) {
        memory.registrationAttempted = true;
        auto work = [helper] { return helper->register_(); };

        const auto outcome = co_await BlockingWork::run(std::move(work));
        registrationError_ = outcome.error;
        availability = outcome.availability;
    }
    status_ = statusFor(availability, hasActiveProfile, memory);
    const auto second = AmbervaleProxyHelperApprovalPolicy::decide(input());
    if (second.kind == Kind::prompt) {
        (second.affirmative ? memory.promptedAffirmativeThisLaunch : memory.promptedThisLaunch) = true;
        presentPrompt(second.affirmative, availability);
    }
    if (isReady(availability)) {
        clearWhenReady(status_, memory);
        status_ = statusFor(availability, hasActiveProfile, memory);
    }
    logProxy("proxy helper status=" + ProxyHelperAvailability::description(availability) +
            " level=" + ProxyHelperApprovalStatus::levelName(status_.level) + " helperInBundle=" + yesNo(inBundle) +
            " registrable=" + yesNo(registrable) + " prompt=" + yesNo(prompt_.has_value()) +
            " activeProfile=" + yesNo(hasActiveProfile) + " dismissed=" + yesNo(memory.dismissed()) +
            " registerError=" + registrationError_.value_or("-"));
    co_return Evaluation{status_, prompt_};
}

void ProxyHelperApprovalFlow::presentPrompt(bool affirmative, const Availability& availability) {
    const std::string status = ProxyHelperAvailability::description(availability);
    if (!prompt_) {
        prompt_ = ProxyHelperApprovalPrompt{randomUUIDString(), affirmative};
        // The host has no window of its own to raise: the notice is the prompt.
        logProxy("proxy helper approval prompt presented affirmative=" + yesNo(affirmative) + " status=" + status +
                " window=false");
        const std::string app = ProxyHelperApprovalPrompt::appDisplayName;
        if (notifications_)
            notifications_->post(UserNotification{notificationIdentifier, prompt_->title(),
                                                  "Approve the system proxy helper of " + app +
                                                      " for this account: an administrator runs " +
                                                      helper_->approvalCommand(),
                                                  true});
        logProxy("proxy helper: aviso sem janela visível → banner");
    } else if (affirmative && !prompt_->affirmative) {
        prompt_->affirmative = true;
        logProxy("proxy helper prompt elevado a afirmativo (perfil ativo chegou) status=" + status);
    } else {
        logProxy("proxy helper prompt já armado (affirmative=" + yesNo(prompt_->affirmative) + ") — não reabre");
    }
}

void ProxyHelperApprovalFlow::openApprovalSettings() {
    helper_->openLoginItems();
    prompt_.reset();
    logProxy("proxy helper: comando de aprovação pedido pelo aviso/indicador");
}

void ProxyHelperApprovalFlow::dismissPrompt(ProxyHelperApprovalMemory& memory) {
    const bool hadPrompt = prompt_.has_value();
    if (memory.defaults) memory.defaults->setBool(ProxyHelperApprovalMemory::dismissedKey, true);
    prompt_.reset();
    if (hadPrompt)
        logProxy("proxy helper aviso dispensado pelo usuário (activeProfile=" + yesNo(status_.hasActiveProfile) + ")");
}

boost::asio::awaitable<void> ProxyHelperApprovalFlow::checkProtocol(ProxyHelperApprovalMemory& memory) {
    auto helper = helper_;
    auto work = [helper] { return helper->currency(currencyTimeout); };

    const auto currency = co_await BlockingWork::run(std::move(work));
    if (currency.kind != AmbervaleProxyHelper::Currency::Kind::stale) co_return;
    const std::string version = currency.version ? std::to_string(*currency.version) : "nil";
    if (memory.helperReloadAttempted) {
        logProxy("proxy helper stale protocolVersion=" + version + " — reload já tentado nesta execução");
        co_return;
    }
    logProxy("proxy helper stale protocolVersion=" + version + " — auto reload");
    co_await reload("stale-protocol", memory);
}

boost::asio::awaitable<void> ProxyHelperApprovalFlow::reload(const std::string& reason,
                                                             ProxyHelperApprovalMemory& memory) {
    if (reloading_) co_return;
    reloading_ = true;
    if (reloadObserver_.reloading) reloadObserver_.reloading(true);
    memory.helperReloadAttempted = true;
    memory.registrationAttempted = false;
    logProxy("proxy helper reload pedido reason=" + reason);
    auto helper = helper_;
    auto work = [helper] { return helper->reloadDaemon(); };

    const auto outcome = co_await BlockingWork::run(std::move(work));
    registrationError_ = outcome.error;
    co_await approvalStatus(std::nullopt, memory);
    if (ProxyHelperAvailability::is(outcome.availability, Known::requiresApproval))
        presentPrompt(true, outcome.availability);
    // The inner run sees helperReloadAttempted and the running reload, so
    // it cannot start another.
    if (reloadObserver_.resync) {
        try {
            co_await reloadObserver_.resync();
        } catch (const std::exception& error) {
            logProxy(std::string("proxy helper resync failed: ") + error.what());
        }
    }
    reloading_ = false;
    if (reloadObserver_.reloading) reloadObserver_.reloading(false);
}

boost::asio::awaitable<std::optional<ProxyHelperReply>> ProxyHelperApprovalFlow::applyProfileThroughHelper(
    const ProxyProfile& profile) {
    auto helper = helper_;
    if (profile.http) {
        const auto bypass = AmbervaleSystemProxy::normalizedBypass(profile.bypass);
        const auto endpoint = *profile.http;
        auto work = [helper, endpoint, bypass] {
            return helper->setHTTP(endpoint.host, endpoint.port, bypass, applyTimeout);
        };
        co_return co_await BlockingWork::run(std::move(work));
    }
    if (profile.mode == "pac" && profile.pacUrl) {
        const std::string url = *profile.pacUrl;
        auto work = [helper, url] { return helper->setPAC(url, applyTimeout); };

        co_return co_await BlockingWork::run(std::move(work));
    }
    co_return std::nullopt;
}

boost::asio::awaitable<void> ProxyHelperApprovalFlow::clearProfile(const std::optional<ProxyProfile>& profile,
                                                                   DeviceProxyState& state,
                                                                   ProxyHelperApprovalMemory& memory) {
    auto user = userProxy_;
    auto work = [user] { user->clear(); };

    co_await BlockingWork::run(std::move(work));
    const auto status = co_await approvalStatus(false, memory);
    if (status.level != ProxyHelperApprovalStatus::Level::ready) {
        state.systemProxy = "cleared";
    } else {
        auto helper = helper_;
        auto work = [helper] { return helper->clearPAC(applyTimeout); };

        const auto reply = co_await BlockingWork::run(std::move(work));
        if (!reply) {
            state.systemProxy = "failed";
            state.lastError = "falha ao retirar o PAC";
        } else if (reply->ok && reply->verified.value_or(false)) {
            state.systemProxy = "cleared";
        } else {
            state.systemProxy = "failed";
            state.lastError = reply->detail;
        }
    }
    if (profile) state.profileId = profile->id;
    logProxy("proxy cleared profile=" + state.profileId.value_or("-") + " system=" + state.systemProxy);
}

boost::asio::awaitable<void> ProxyHelperApprovalFlow::applyProfile(const ProxyProfile& profile,
                                                                   DeviceProxyState& state,
                                                                   ProxyHelperApprovalMemory& memory) {
    auto user = userProxy_;
    const auto url = profile.proxyURL();
    auto applyUserPart = [user, url] {
        DeviceProxyState::UserScope scope;
        if (url) {
            scope.git = user->setGitProxy(*url);
            scope.ide = user->setEditorProxy(*url);
        } else {
            user->clearGitProxy();
            user->clearEditorProxy();
        }
        scope.env = url.has_value();
        return scope;
    };
    state.userScope = co_await BlockingWork::run(std::move(applyUserPart));
    state.profileId = profile.id;
    state.appliedAt = formatISO8601(std::chrono::system_clock::now());

    const auto first = (co_await evaluate(true, memory)).status;
    if (first.level != ProxyHelperApprovalStatus::Level::ready) {
        state.systemProxy = first.systemProxyWord();
        state.lastError = first.lastErrorText();
    } else {
        co_await checkProtocol(memory);
        auto current = co_await approvalStatus(true, memory);
        if (current.level != ProxyHelperApprovalStatus::Level::ready) {
            state.systemProxy = current.systemProxyWord();
            state.lastError = current.lastErrorText();
        } else {
            auto reply = co_await applyProfileThroughHelper(profile);
            const bool transportFailed = reply ? AmbervaleProxyHelper::isCommunicationFailure(reply->detail)
                                               : profile.http.has_value();
            if (transportFailed && !memory.helperReloadAttempted) {
                co_await reload("apply-xpc-fail", memory);
                current = co_await approvalStatus(true, memory);
                if (current.level == ProxyHelperApprovalStatus::Level::ready)
                    reply = co_await applyProfileThroughHelper(profile);
            }
            if (reply && reply->ok && reply->verified.value_or(false)) {
                state.systemProxy = "applied";
                state.lastError.reset();
            } else {
                // While the helper is ready, an apply that did not take
                // effect is a failure, whatever the status word says.
                state.systemProxy =
                    current.level == ProxyHelperApprovalStatus::Level::ready && (reply || profile.http)
                        ? "failed"
                        : current.systemProxyWord();
                state.lastError = reply ? std::optional<std::string>(reply->detail) : current.lastErrorText();
            }
        }
    }
    logProxy("proxy applied profile=" + state.profileId.value_or("-") + " git=" + yesNo(state.userScope.git) +
            " ide=" + yesNo(state.userScope.ide) + " system=" + state.systemProxy + " mode=" + profile.mode);
}

boost::asio::awaitable<IProxyHelperApproval::SyncOutcome> ProxyHelperApprovalFlow::syncProfile(
    std::string deviceId, IVeltoCloudClient& cloud, ProxyHelperApprovalMemory& memory) {
    DeviceProxyState state;
    state.deviceId = deviceId;
    state.systemProxy = "unsupported";
    std::optional<ProxyProfile> profile;
    bool fetched = false;
    try {
        profile = co_await cloud.fetchProxyProfile();
        fetched = true;
    } catch (const std::exception& error) {
        state.lastError = error.what();
        state.systemProxy = "failed";
        logProxy(std::string("proxy failed: ") + error.what());
    }
    if (fetched && (!profile || !profile->enabled)) {
        co_await clearProfile(profile, state, memory);
    } else if (fetched) {
        bool valid = true;
        try {
            ProxyProfileValidator::validate(*profile, {});
        } catch (const std::exception& error) {
            valid = false;
            state.lastError = error.what();
            state.systemProxy = "failed";
            logProxy(std::string("proxy failed: ") + error.what());
        }
        if (valid) co_await applyProfile(*profile, state, memory);
    }
    co_return SyncOutcome{state, Evaluation{status_, prompt_}};
}

}  // namespace velto
