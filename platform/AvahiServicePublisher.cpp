#include "platform/AvahiServicePublisher.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cstdlib>
#include <set>
#include <stdexcept>

#include "platform/AvahiLibrary.hpp"

namespace velto {
namespace {

std::set<int> openDescriptors() {
    std::set<int> out;
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return out;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd != own) out.insert(fd);
    }
    ::closedir(folder);
    return out;
}

// Avahi makes its event loop's wake-up pipe without close-on-exec. Children
// must not inherit it, so every descriptor that appeared while Avahi set up
// gets the flag (one that another thread opened meanwhile merely gains it too).
void closeOnExecSince(const std::set<int>& before) {
    for (int fd : openDescriptors()) {
        if (before.contains(fd)) continue;
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

class AvahiPublication final : public IServicePublication {
public:
    AvahiPublication(ServiceRegistration registration, IServicePublisher::StateHandler handler)
        : registration_(std::move(registration)), handler_(std::move(handler)) {
        loadLibrary();
        const std::set<int> before = openDescriptors();
        poll_ = avahi().threaded_poll_new();
        if (!poll_) throw ServicePublisherUnavailable("cannot create the Avahi event loop");
        int error = 0;
        // The callback may already run inside avahi_client_new, on this thread.
        client_ = avahi().client_new(avahi().threaded_poll_get(poll_), AvahiClientFlags(0), clientChanged, this, &error);
        if (!client_) {
            avahi().threaded_poll_free(poll_);
            throw ServicePublisherUnavailable(avahi().strerror(error));
        }
        closeOnExecSince(before);
        if (avahi().threaded_poll_start(poll_) < 0) {
            avahi().client_free(client_);
            avahi().threaded_poll_free(poll_);
            throw ServicePublisherUnavailable("cannot start the Avahi event thread");
        }
    }

    ~AvahiPublication() override {
        avahi().threaded_poll_stop(poll_);  // joins the event thread: no callback runs past here
        withdrawn_ = true;
        avahi().client_free(client_);  // frees the entry group, which withdraws the service
        avahi().threaded_poll_free(poll_);
    }

    AvahiPublication(const AvahiPublication&) = delete;
    AvahiPublication& operator=(const AvahiPublication&) = delete;

private:
    // Without the Avahi client there is no daemon to publish through either.
    static void loadLibrary() {
        try {
            avahi();
        } catch (const std::runtime_error& error) {
            throw ServicePublisherUnavailable(error.what());
        }
    }

    static void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
        auto* self = static_cast<AvahiPublication*>(context);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            self->addService(client);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon is renaming the host; the service is added again
            // once it runs.
            if (self->group_) avahi().entry_group_reset(self->group_);
            break;
        case AVAHI_CLIENT_FAILURE:
            self->fail(avahi().strerror(avahi().client_errno(client)));
            break;
        case AVAHI_CLIENT_CONNECTING:
            break;
        }
    }

    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
        auto* self = static_cast<AvahiPublication*>(context);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self->report({ServicePublicationEvent::State::registered, ""});
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            self->fail(avahi().strerror(AVAHI_ERR_COLLISION));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->fail(avahi().strerror(avahi().client_errno(avahi().entry_group_get_client(group))));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    void addService(AvahiClient* client) {
        if (failed_) return;
        if (!group_) {
            group_ = avahi().entry_group_new(client, groupChanged, this);
            if (!group_) return fail(avahi().strerror(avahi().client_errno(client)));
        }
        if (!avahi().entry_group_is_empty(group_)) return;
        AvahiStringList* txt = nullptr;
        // Prepending: walk backwards to keep the given order.
        for (auto it = registration_.txt.rbegin(); it != registration_.txt.rend(); ++it) {
            txt = avahi().string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
        }
        int result = avahi().entry_group_add_service_strlst(
            group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), registration_.name.c_str(),
            registration_.type.c_str(), registration_.domain ? registration_.domain->c_str() : nullptr, nullptr,
            registration_.port, txt);
        avahi().string_list_free(txt);
        if (result >= 0) result = avahi().entry_group_commit(group_);
        if (result < 0) fail(avahi().strerror(result));
    }

    void fail(const std::string& message) {
        if (failed_) return;
        failed_ = true;
        report({ServicePublicationEvent::State::failed, message});
    }

    void report(const ServicePublicationEvent& event) {
        if (!withdrawn_ && handler_) handler_(event);
    }

    ServiceRegistration registration_;
    IServicePublisher::StateHandler handler_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    bool failed_ = false;
    bool withdrawn_ = false;
};

}  // namespace

std::unique_ptr<IServicePublication> AvahiServicePublisher::publish(const ServiceRegistration& registration,
                                                                    StateHandler handler) {
    return std::make_unique<AvahiPublication>(registration, std::move(handler));
}

}  // namespace velto
