#include "app/accessibility.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "a11y/bridge.h"
#include "shell/accessible.h"
#include "shell/app_metadata.h"

namespace tw::app {
namespace {

// A client may ask far faster than a person clicks. Requests beyond this many in flight,
// or beyond this rate, are dropped, so a flood cannot pile work onto the window (each
// toggle writes settings.json).
constexpr int kMaxRequestsInFlight = 16;
constexpr double kRequestsPerSecond = 20;

// A token bucket, used on the bridge's thread only.
class RateLimit {
public:
    bool allow() {
        const auto now = std::chrono::steady_clock::now();
        tokens_ = std::min(kRequestsPerSecond,
                           tokens_ + std::chrono::duration<double>(now - last_).count() * kRequestsPerSecond);
        last_ = now;
        if (tokens_ < 1) return false;
        tokens_ -= 1;
        return true;
    }

private:
    double tokens_ = kRequestsPerSecond;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

struct Link {
    shell::MainWindow& model;
    shell::UiQueue& queue;
    std::unique_ptr<a11y::Bridge> bridge;
    shell::AccessiblePublisher publisher;  // UI thread
    std::uint64_t generation = 0;          // UI thread
    std::atomic<int> requestsInFlight{0};
    RateLimit rate;  // the bridge's thread
    std::atomic<bool> treeWanted{false};

    Link(shell::MainWindow& m, shell::UiQueue& q, const shell::AppMetadata& meta)
        : model(m), queue(q), publisher(meta) {}

    void onFrame(const shell::FrameInfo& info) {
        if (!bridge->listening()) return;
        const std::uint64_t now = bridge->generation();
        if (now != generation) {
            publisher.reset();
            generation = now;
        }
        if (auto update = publisher.update(model, info)) bridge->publish(std::move(*update), now);
    }
};

}  // namespace

void startAccessibility(shell::Window& window, shell::MainWindow& model, shell::UiQueue& queue,
                        const shell::AppMetadata& meta) {
    // Lives until exit, like everything the window's callbacks share.
    auto& link = *new Link(model, queue, meta);
    a11y::BridgeHooks hooks;
    hooks.wantTree = [&link] {
        // Any queued function wakes the loop, and every pass of the loop draws a frame.
        if (link.treeWanted.exchange(true)) return;
        link.queue.post([&link] { link.treeWanted = false; });
    };
    hooks.request = [&link](const accessible::Request& request) {
        if (!link.rate.allow()) return;
        if (link.requestsInFlight.fetch_add(1) >= kMaxRequestsInFlight) {
            link.requestsInFlight.fetch_sub(1);
            return;
        }
        link.queue.post([&link, request] {
            link.requestsInFlight.fetch_sub(1);
            shell::applyAccessibleRequest(link.model, request);
        });
    };
    link.bridge = a11y::Bridge::start(std::move(hooks));
    if (!link.bridge) return;
    model.onStatusSet = [&link](const std::string& text) {
        if (link.bridge->listening()) link.publisher.statusSet(text);
    };
    window.addFrameObserver([&link](const shell::FrameInfo& info) { link.onFrame(info); });
}

}  // namespace tw::app
