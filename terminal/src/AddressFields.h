#pragma once
// Three read-only fields showing an address, its netmask and its gateway.

#include <QLineEdit>
#include <QString>

struct AddressFields {
    AddressFields();

    // Fills the three fields from "<address> <mask> <gateway>" (single spaces, exactly three
    // parts, empty ones counted); any other text changes nothing.
    void setFromString(const QString& text);

    // Created without parent; the window's layouts take them over.
    QLineEdit* ip;
    QLineEdit* mask;
    QLineEdit* gateway;
};
