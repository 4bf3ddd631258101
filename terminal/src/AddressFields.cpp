/*
 * Creates three disabled, empty line edits for an address, mask and gateway, and fills all three
 * from one space-separated text.
 */
#include "AddressFields.h"

#include <QStringList>

AddressFields::AddressFields()
    : ip(new QLineEdit)
    , mask(new QLineEdit)
    , gateway(new QLineEdit)
{
    for (QLineEdit* field : {ip, mask, gateway}) {
        field->setEnabled(false);
        field->clear();
    }
}

void AddressFields::setFromString(const QString& text)
{
    // Splitting on single spaces keeps empty parts, so "a  b c" has four parts and changes
    // nothing.
    const QStringList parts = text.split(QLatin1Char(' '));
    if (parts.size() != 3)
        return;
    ip->setText(parts[0]);
    mask->setText(parts[1]);
    gateway->setText(parts[2]);
}
