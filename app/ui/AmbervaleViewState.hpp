#pragma once

#include <QString>

#include <optional>

namespace velto {

// What the window keeps of its own between snapshots: the owner's typing
// and the log text shown. Lives as long as the window's content.
struct AmbervaleViewState {
    QString pinDraft;
    std::optional<QString> pinError;
    QString logPreview;
};

}  // namespace velto
