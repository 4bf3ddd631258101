/*
 * Draws a device-table cell that can hold up to three parts: a decoration icon, text and a
 * clickable action icon, read from the model's roles. layoutAreas turns a cell into a rectangle
 * per present part, and both paint and editorEvent use it, so a click lands on exactly what was
 * drawn. A mouse release in an area runs the ItemAction the constructor's map gives for that
 * area's kind. No editor widget is created.
 */
#include "views/CustomItemDelegate.h"

#include <QIcon>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QStyle>

#include <algorithm>

namespace {

constexpr int kMargin = 4;

struct CellParts {
    QIcon decoration;
    QString text;
    QIcon action;
};

CellParts partsOf(QModelIndex const& index)
{
    CellParts parts;
    parts.decoration = index.data(Qt::DecorationRole).value<QIcon>();
    parts.text = index.data(Qt::DisplayRole).toString();
    parts.action = index.data(views::kActionIconRole).value<QIcon>();
    // The alternate action role is read only when the first action role yields a null icon.
    if (parts.action.isNull()) {
        parts.action = index.data(views::kAlternateActionIconRole).value<QIcon>();
    }
    return parts;
}

QSize iconSize(QIcon const& icon, QSize decorationSize)
{
    return icon.actualSize(decorationSize, QIcon::Normal, QIcon::Off);
}

// An icon of a selected row: first its silhouette in the highlighted-text colour, shifted by
// one pixel in the eight directions, then the icon itself, so that a blue icon keeps a light
// outline on the blue selection highlight.
void paintOutlinedIcon(QPainter* painter, QRect const& rect, QIcon const& icon, QColor const& outline)
{
    // Drawing at the device's pixel ratio keeps the icon sharp on high-density screens.
    qreal const ratio = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
    QPixmap const pixmap = icon.pixmap(rect.size(), ratio, QIcon::Normal, QIcon::Off);
    if (pixmap.isNull()) {
        return;
    }
    QImage silhouette = pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
        QPainter tint(&silhouette);
        // SourceIn keeps the pixmap's alpha and replaces its colour, leaving a one-colour
        // silhouette.
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(silhouette.rect(), outline);
    }
    // With the same ratio as the pixmap, the silhouette is drawn at the same logical size.
    silhouette.setDevicePixelRatio(pixmap.devicePixelRatio());
    QRect const target =
        QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, pixmap.deviceIndependentSize().toSize(), rect);
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            if (dx != 0 || dy != 0) {
                painter->drawImage(target.topLeft() + QPoint(dx, dy), silhouette);
            }
        }
    }
    // Drawn last, so the real icon covers the middle of the eight shifted silhouettes and only a
    // one-pixel rim shows.
    painter->drawPixmap(target.topLeft(), pixmap);
}

} // namespace

CustomItemDelegate::CustomItemDelegate(std::unordered_map<int, ItemAction> const& actions, QObject* parent)
    : ItemDelegate(parent)
    , m_actions(actions)
{}

CustomItemDelegate::Layout CustomItemDelegate::layoutAreas(QRect cell, QSize decorationSize, QModelIndex const& index)
{
    CellParts const parts = partsOf(index);
    bool const hasDecoration = !parts.decoration.isNull();
    bool const hasAction = !parts.action.isNull();
    QSize const decorationIconSize = hasDecoration ? iconSize(parts.decoration, decorationSize) : QSize();
    QSize const actionIconSize = hasAction ? iconSize(parts.action, decorationSize) : QSize();

    Layout layout;
    // With text, the decoration sits at the left and the action at the right, each vertically
    // centred, and the text takes what is left. For example, a 200-wide cell with 16×16 icons has
    // r spanning x 4..195. The decoration covers 4..19 and text starts at 23. The action starts at
    // 179 and text ends at 175.
    QRect r = cell.adjusted(kMargin, 0, -kMargin, 0);
    if (!parts.text.isEmpty()) {
        if (hasDecoration) {
            QRect area(r.topLeft(), decorationIconSize);
            area.moveTop(r.top() + (r.height() - area.height()) / 2);
            r.setLeft(area.right() + kMargin);
            layout[DecorationArea] = {area, parts.decoration};
        }
        if (hasAction) {
            QRect area(QPoint(r.right() - actionIconSize.width(), r.top()), actionIconSize);
            area.moveTop(r.top() + (r.height() - area.height()) / 2);
            r.setRight(area.left() - kMargin);
            layout[ActionArea] = {area, parts.action};
        }
        layout[TextArea] = {QRect(r.topLeft(), r.size()), parts.text};
        return layout;
    }

    // Without text, two icons are grouped and centred as one block. With 16-wide icons the block
    // is 16+16+4 = 36 wide. A single icon is centred alone. With no parts at all the layout is
    // empty, so nothing is painted and clicks pass through.
    if (hasDecoration && hasAction) {
        int const w = decorationIconSize.width() + actionIconSize.width() + kMargin;
        int const h = std::max(decorationIconSize.height(), actionIconSize.height());
        QRect const group(r.center() - QPoint(w / 2, h / 2), QSize(w, h));
        layout[DecorationArea] = {QRect(group.topLeft(), decorationIconSize), parts.decoration};
        layout[ActionArea] = {QRect(QPoint(group.right() - actionIconSize.width(), group.top()), actionIconSize),
                              parts.action};
    } else if (hasDecoration || hasAction) {
        QSize const size = hasDecoration ? decorationIconSize : actionIconSize;
        QRect const area(r.center() - QPoint(size.width() / 2, size.height() / 2), size);
        if (hasDecoration) {
            layout[DecorationArea] = {area, parts.decoration};
        } else {
            layout[ActionArea] = {area, parts.action};
        }
    }
    return layout;
}

void CustomItemDelegate::paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const
{
    Layout const layout = layoutAreas(option.rect, option.decorationSize, index);
    for (auto const& [kind, area] : layout) {
        if (kind == TextArea) {
            painter->save();
            // The pen changes only on selected rows. save and restore keep it from leaking into
            // later cells.
            if (option.state.testFlag(QStyle::State_Selected)) {
                // On the selection highlight the text takes the highlighted-text colour, as
                // the other cells of the row do.
                QPalette::ColorGroup const group = !option.state.testFlag(QStyle::State_Enabled) ? QPalette::Disabled
                                                   : option.state.testFlag(QStyle::State_Active) ? QPalette::Active
                                                                                                 : QPalette::Inactive;
                painter->setPen(option.palette.color(group, QPalette::HighlightedText));
            }
            painter->drawText(area.rect, Qt::AlignLeft | Qt::AlignVCenter, area.content.toString());
            painter->restore();
        } else if (option.state.testFlag(QStyle::State_Selected)) {
            // On a selected row each icon gets an outline in the highlighted-text colour so it
            // stays visible on the highlight.
            paintOutlinedIcon(painter, area.rect, area.content.value<QIcon>(),
                              option.palette.color(QPalette::HighlightedText));
        } else {
            area.content.value<QIcon>().paint(painter, area.rect, Qt::AlignCenter, QIcon::Normal, QIcon::Off);
        }
    }
}

QSize CustomItemDelegate::sizeHint(QStyleOptionViewItem const& option, QModelIndex const& index) const
{
    CellParts const parts = partsOf(index);
    int partsPresent = 0;
    int width = 0;
    int height = 0;
    if (!parts.text.isEmpty()) {
        ++partsPresent;
        width += option.fontMetrics.boundingRect(parts.text).width();
        height = std::max(height, option.fontMetrics.height());
    }
    for (QIcon const* icon : {&parts.decoration, &parts.action}) {
        if (!icon->isNull()) {
            ++partsPresent;
            QSize const size = iconSize(*icon, option.decorationSize);
            width += size.width();
            height = std::max(height, size.height());
        }
    }
    // 4 on each side and 4 between neighbours.
    int const margins = partsPresent <= 1 ? 2 * kMargin : kMargin * partsPresent + kMargin;
    return QSize(width + margins, height);
}

QWidget* CustomItemDelegate::createEditor(QWidget*, QStyleOptionViewItem const&, QModelIndex const&) const
{
    return nullptr;
}

bool CustomItemDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, QStyleOptionViewItem const& option,
                                     QModelIndex const& index)
{
    if (event->type() != QEvent::MouseButtonRelease) {
        return false;
    }
    QPoint const pos = static_cast<QMouseEvent*>(event)->position().toPoint();
    // The layout is rebuilt from the same option and index that paint used, so the areas match the
    // drawn ones.
    Layout const layout = layoutAreas(option.rect, option.decorationSize, index);
    for (auto const& [kind, area] : layout) {
        if (!area.rect.contains(pos)) {
            continue;
        }
        auto const action = m_actions.find(kind);
        if (action != m_actions.end() && action->second) {
            action->second(model, index);
        }
        // A release in any laid-out area, including the text, is consumed even when no action is
        // mapped for that area.
        return true;
    }
    return false;
}
