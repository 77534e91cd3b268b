#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "MacAmbervaleKit/core/Subscription.hpp"

namespace velto {

// A value that observers watch instead of polling. It belongs to the main
// actor: value() and set() are called there, and set() calls the observers
// there, synchronously, after the new value is stored, so an observer that
// reads value() (or anything derived from it) sees the new state.
//
// Every set notifies, also when the value is equal to the old one.
// When an observer sets the value again from inside its callback, the newer
// value is delivered to everyone at once and the older delivery stops there:
// no observer is handed a value older than one it has already seen.
//
// subscribe() and ending a subscription may happen on any thread. An ended
// subscription is never called again once cancel has returned, unless that
// call is already running on the main actor at that moment.
template <class T>
class Published {
public:
    using Observer = std::function<void(const T&)>;

    Published() : value_() {}
    explicit Published(T initial) : value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& value() const noexcept { return value_; }

    void set(T newValue) {
        value_ = std::move(newValue);
        const std::uint64_t generation = ++generation_;
        for (const auto& entry : observers_->snapshot()) {
            if (generation != generation_) return;
            if (entry->active.load()) entry->observer(value_);
        }
    }

    [[nodiscard]] Subscription subscribe(Observer observer) {
        auto entry = std::make_shared<Entry>(std::move(observer));
        observers_->add(entry);
        return Subscription([observers = std::weak_ptr<Observers>(observers_), entry] {
            entry->active.store(false);
            if (auto alive = observers.lock()) alive->remove(entry);
        });
    }

    std::size_t observerCount() const { return observers_->size(); }

private:
    struct Entry {
        explicit Entry(Observer o) : observer(std::move(o)) {}
        Observer observer;
        std::atomic<bool> active{true};
    };

    // Shared with the subscriptions, which may outlive the value.
    class Observers {
    public:
        void add(std::shared_ptr<Entry> entry) {
            std::lock_guard lock(mutex_);
            entries_.push_back(std::move(entry));
        }
        void remove(const std::shared_ptr<Entry>& entry) {
            std::lock_guard lock(mutex_);
            std::erase(entries_, entry);
        }
        // Observers are called outside the lock, so that they may subscribe
        // or unsubscribe while being notified.
        std::vector<std::shared_ptr<Entry>> snapshot() const {
            std::lock_guard lock(mutex_);
            return entries_;
        }
        std::size_t size() const {
            std::lock_guard lock(mutex_);
            return entries_.size();
        }

    private:
        mutable std::mutex mutex_;
        std::vector<std::shared_ptr<Entry>> entries_;
    };

    T value_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
};

}  // namespace velto
