#include "app/ui/PrivacyPolicyLink.hpp"

#include <QDesktopServices>
#include <QUrl>

#include "protocol/cloud/VeltoLegal.hpp"

namespace velto {

PrivacyPolicyLink::PrivacyPolicyLink(const char* objectName, QWidget* parent)
    : QPushButton(QStringLiteral("Privacy Policy"), parent) {
    setObjectName(QString::fromLatin1(objectName));
    setAccessibleName(text());
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    QPalette linkColoured = palette();
    linkColoured.setColor(QPalette::ButtonText, linkColoured.color(QPalette::Link));
    setPalette(linkColoured);
    connect(this, &QPushButton::clicked, this, [] { QDesktopServices::openUrl(address()); });
}

QUrl PrivacyPolicyLink::address() { return QUrl(QString::fromStdString(VeltoLegal::privacyURLText())); }

}  // namespace velto
