// A window layer that records what the app does with it: the page it navigated to, every
// script it evaluated and the clipboard. Work handed to dispatch runs at once on the caller's
// thread. With blockInRun, run() returns only once quit() was called, as a window's loop does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "winui/window.h"

namespace velx::winui::testing {

class FakeWindow : public WindowLayer {
 public:
  void bind(HostFunction fn) override {
    if (!bindFailure.empty()) throw std::runtime_error(bindFailure);
    std::lock_guard lock(m_mu);
    m_host = std::move(fn);
    m_changed.notify_all();
  }
  void navigate(std::string_view html) override {
    std::lock_guard lock(m_mu);
    m_navigated = html;
  }
  void evaluate(std::string_view script) override {
    std::lock_guard lock(m_mu);
    m_scripts.emplace_back(script);
    m_changed.notify_all();
  }
  void dispatch(std::function<void()> work) override {
    if (dropDispatch) return;
    // One piece of work at a time, as on a window thread; work may queue more work.
    std::lock_guard lock(m_dispatchMu);
    work();
  }
  void run() override {
    std::unique_lock lock(m_mu);
    if (blockInRun) m_changed.wait(lock, [&] { return m_quits > 0; });
  }
  void quit() override {
    std::lock_guard lock(m_mu);
    ++m_quits;
    m_changed.notify_all();
  }
  void show() override {}
  void hide() override {}
  void present() override {
    std::lock_guard lock(m_mu);
    ++m_presents;
    m_changed.notify_all();
  }
  void setMinimumSize(int, int) override {}
  void onClose(std::function<bool()> hook) override { m_closeHook = std::move(hook); }
  // Without a hook that keeps the window, closing it ends the loop.
  void close() override {
    if (!m_closeHook || !m_closeHook()) quit();
  }
  void setClipboard(const std::string& text) override {
    std::lock_guard lock(m_mu);
    m_clipboard = text;
  }

  // Calls the host function as the page would, once it is bound (failing the test after 10 s):
  // the window may show before the application binds it.
  void invoke(std::int64_t id, const std::string& name, const std::string& argsJSON) {
    HostFunction host;
    {
      std::unique_lock lock(m_mu);
      m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return bool(m_host); });
      host = m_host;
    }
    ASSERT_TRUE(host) << "no host function was bound";
    host(id, name, argsJSON);
  }

  // The scripts evaluated so far, once there are at least n (failing the test after 10 s).
  std::vector<std::string> waitScripts(std::size_t n) {
    std::unique_lock lock(m_mu);
    if (!m_changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return m_scripts.size() >= n; })) {
      ADD_FAILURE() << "waited for " << n << " scripts, got " << m_scripts.size();
    }
    return m_scripts;
  }

  std::string navigated() {
    std::lock_guard lock(m_mu);
    return m_navigated;
  }
  int quits() {
    std::lock_guard lock(m_mu);
    return m_quits;
  }
  std::string clipboard() {
    std::lock_guard lock(m_mu);
    return m_clipboard;
  }
  // How often the window was brought forward, once that is at least n (or after timeout).
  int waitPresents(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m_mu);
    m_changed.wait_for(lock, timeout, [&] { return m_presents >= n; });
    return m_presents;
  }

  std::string bindFailure;  // bind throws this when set
  bool blockInRun = false;
  bool dropDispatch = false;  // work is never run, as by a window thread that is held up

 private:
  HostFunction m_host;
  std::function<bool()> m_closeHook;
  std::recursive_mutex m_dispatchMu;
  std::mutex m_mu;  // guards the members below
  std::condition_variable m_changed;
  std::string m_navigated;
  std::vector<std::string> m_scripts;
  std::string m_clipboard;
  int m_quits = 0;
  int m_presents = 0;
};

// A window layer that hands every call to another one, which the test keeps (a window handed to
// Run, say, lives on after Run let go of it). Tests override what they watch.
class ForwardingWindow : public WindowLayer {
 public:
  explicit ForwardingWindow(std::shared_ptr<WindowLayer> w) : m_w(std::move(w)) {}
  void bind(HostFunction fn) override { m_w->bind(std::move(fn)); }
  void navigate(std::string_view html) override { m_w->navigate(html); }
  void evaluate(std::string_view script) override { m_w->evaluate(script); }
  void dispatch(std::function<void()> work) override { m_w->dispatch(std::move(work)); }
  void run() override { m_w->run(); }
  void quit() override { m_w->quit(); }
  void show() override { m_w->show(); }
  void hide() override { m_w->hide(); }
  void present() override { m_w->present(); }
  void setMinimumSize(int width, int height) override { m_w->setMinimumSize(width, height); }
  void onClose(std::function<bool()> hook) override { m_w->onClose(std::move(hook)); }
  void close() override { m_w->close(); }
  void setClipboard(const std::string& text) override { m_w->setClipboard(text); }

 private:
  std::shared_ptr<WindowLayer> m_w;
};

}  // namespace velx::winui::testing
