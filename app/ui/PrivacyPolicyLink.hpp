#pragma once

#include <QPushButton>

namespace velto {

// A "Privacy Policy" link to the vendor's privacy page (an address of the
// build's configuration, never of anything typed), opened with the
// desktop's URL opener.
class PrivacyPolicyLink : public QPushButton {
    Q_OBJECT

public:
    PrivacyPolicyLink(const char* objectName, QWidget* parent = nullptr);

    static QUrl address();
};

}  // namespace velto
