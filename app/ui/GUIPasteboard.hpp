#pragma once

#include <string>

#include "app/ui/RuntimeBridge.hpp"
#include "platform/IPasteboard.hpp"

namespace velto {

// The runtime's clipboard while the window app runs: the text is handed to
// the GUI thread, which owns the X selection through Qt, and the caller goes
// on at once. One owner of the selection in the process, so a copy from the
// runtime and one from a button never fight over it.
class GUIPasteboard final : public IPasteboard {
public:
    explicit GUIPasteboard(RuntimeBridge::GUIPost toGUI);
    void setString(const std::string& text) override;

private:
    RuntimeBridge::GUIPost toGUI_;
};

}  // namespace velto
