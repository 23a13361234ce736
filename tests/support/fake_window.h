#pragma once
// A recording stand-in for the login window: it keeps every text, caption, enabled state, focus,
// message, close and show the handlers ask for, and delivers focus-lost events and close requests
// the way the real window does (a focus-lost handler runs after the handler that moved the focus
// has returned; a close from code raises the close request with origin 1).

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/frm_main.h"

namespace fake {

using app::Control;

inline const char* Name(Control control) {
    switch (control) {
    case Control::TextUser:
        return "TextUser";
    case Control::TextPassWord:
        return "TextPassWord";
    case Control::TexteCurrentUser:
        return "TexteCurrentUser";
    case Control::CommandConnecter:
        return "CommandConnecter";
    case Control::CommandDeconnecter:
        return "CommandDeconnecter";
    case Control::CommandFermer:
        return "CommandFermer";
    }
    return "?";
}

struct Message {
    std::string text;
    uint32_t style = 0;
    std::string title;
};

class FakeWindow : public app::FrmMainWindow {
public:
    void Attach(app::Frm_Main& form) { form_ = &form; }

    // --- what the handlers use ---
    std::string Caption() const override { return caption; }
    void SetCaption(const std::string& text) override {
        calls.push_back("SetCaption");
        caption = text;
    }
    std::string Text(Control control) const override {
        const auto it = texts.find(control);
        return it == texts.end() ? std::string() : it->second;
    }
    void SetText(Control control, const std::string& text) override {
        calls.push_back(std::string("SetText:") + Name(control));
        texts[control] = text;
    }
    bool Enabled(Control control) const override {
        const auto it = enabled.find(control);
        return it == enabled.end() || it->second; // every control starts enabled
    }
    void SetEnabled(Control control, bool value) override {
        calls.push_back(std::string("SetEnabled:") + Name(control) + (value ? "=1" : "=0"));
        enabled[control] = value;
    }
    void SetFocus(Control control) override {
        calls.push_back(std::string("SetFocus:") + Name(control));
        MoveFocusTo(control);
    }
    void MsgBox(const std::string& text, uint32_t style, const std::string& title) override {
        calls.push_back("MsgBox");
        messages.push_back({text, style, title});
    }
    void SetTopmost() override {
        calls.push_back("SetTopmost");
        topmost = true;
    }
    void Show() override {
        calls.push_back("Show");
        ASSERT_EQ(destroyed, 0) << "a closed window was shown";
        shown = true;
    }
    void Close() override {
        calls.push_back("Close");
        ++closesFromCode;
        RaiseCloseRequest(app::kCloseFromCode);
    }

    // --- what a person or the system does ---
    // The close box (0), the desktop session ending (2) or a termination signal (3).
    void RequestClose(int16_t origin) { RaiseCloseRequest(origin); }

    // The user types into a box (replacing its text); no event of its own.
    void Type(Control control, const std::string& text) { texts[control] = text; }

    // The user moves the focus (Tab, a click); the focus-lost handlers it causes run before this
    // returns, as the event loop would run them.
    void UserFocus(Control control) {
        MoveFocusTo(control);
        Pump();
    }

    // The focus-lost events queued by focus moves, run until none is left. A run that never
    // settles is a loop of handlers, reported as a failure.
    void Pump() {
        int delivered = 0;
        while (!pending_.empty()) {
            ASSERT_LT(++delivered, 50) << "focus-lost handlers keep raising each other";
            const Control lost = pending_.front();
            pending_.pop_front();
            if (lost == Control::TextUser) {
                form_->TextUser_LostFocus();
            } else {
                form_->TextPassWord_LostFocus();
            }
        }
    }

    // --- what the window holds and what it was asked ---
    std::string caption = "Tools User";
    std::map<Control, std::string> texts;
    std::map<Control, bool> enabled;
    std::optional<Control> focus;
    std::vector<Message> messages;
    std::vector<std::string> calls;
    std::vector<int16_t> closeRequests; // origins passed to Form_QueryUnload, in order
    int closesFromCode = 0;
    int destroyed = 0; // a window is destroyed once, when its outermost close request ends
    bool shown = false;
    bool topmost = false;

private:
    void MoveFocusTo(Control control) {
        if (focus && *focus != control && (*focus == Control::TextUser || *focus == Control::TextPassWord)) {
            pending_.push_back(*focus);
        }
        focus = control;
    }

    // Raises Form_QueryUnload; a request made while another is running (a close asked from inside
    // the close request) is part of that close: the window is destroyed once, at the end.
    void RaiseCloseRequest(int16_t origin) {
        ASSERT_NE(form_, nullptr);
        ASSERT_EQ(destroyed, 0) << "close requested on a destroyed window";
        ASSERT_LT(closeDepth_, 5) << "close requests keep raising each other";
        closeRequests.push_back(origin);
        ++closeDepth_;
        int16_t cancel = 0;
        form_->Form_QueryUnload(cancel, origin);
        --closeDepth_;
        if (cancel == 0 && closeDepth_ == 0) {
            int16_t unloadCancel = 0;
            form_->Form_Unload(unloadCancel);
            ++destroyed;
        }
    }

    app::Frm_Main* form_ = nullptr;
    std::deque<Control> pending_;
    int closeDepth_ = 0;
};

// Whether the window showed exactly one message, with `text` and, where given, `style` and `title`;
// when not, what it showed.
inline ::testing::AssertionResult ShowedOneMessage(const FakeWindow& window, const std::string& text,
                                                   std::optional<uint32_t> style = std::nullopt,
                                                   std::optional<std::string> title = std::nullopt) {
    const auto shown = [&] {
        std::string all;
        for (const Message& m : window.messages) {
            all += "\n  [" + m.title + "] style " + std::to_string(m.style) + ": " + m.text;
        }
        return all.empty() ? std::string(" none") : all;
    };
    if (window.messages.size() != 1) {
        return ::testing::AssertionFailure() << window.messages.size() << " messages shown:" << shown();
    }
    const Message& m = window.messages[0];
    if (m.text != text || (style && m.style != *style) || (title && m.title != *title)) {
        return ::testing::AssertionFailure() << "expected [" << title.value_or(m.title) << "] style "
                                             << style.value_or(m.style) << ": " << text << ", shown:" << shown();
    }
    return ::testing::AssertionSuccess();
}

} // namespace fake
