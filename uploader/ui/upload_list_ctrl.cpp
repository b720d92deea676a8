#include "upload_list_ctrl.h"

#include "job_filter_model.h"
#include "upload_job.h"
#include "upload_list_model.h"

#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScopedValueRollback>
#include <QToolTip>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// Both stripes dark, so that one light colour per state reads on either (a mid grey leaves no
// colour that reads at 4.5:1 on it and on the dark stripe both).
const QColor kEvenRow(76, 82, 88);
const QColor kOddRow(61, 66, 72);
const QColor kSelectedRow(26, 99, 154);
const QColor kBarGreen(97, 187, 1);
// Over the bar's green the dark text reads (8.6:1), white would not (2.4:1).
const QColor kTextOverBar(0, 0, 0);
// The states' colours, each at least 4.5:1 on both stripes; only a selected row, where one
// falls short, gets it lighter (StateTextColor).
const QColor kStoppedText(220, 220, 220);
const QColor kSucceededText(130, 230, 130);
const QColor kFailedText(255, 180, 180);
const QColor kPercentText(160, 230, 90);

double Linear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double Luminance(const QColor& color) {
    return 0.2126 * Linear(color.red() / 255.0) + 0.7152 * Linear(color.green() / 255.0) +
           0.0722 * Linear(color.blue() / 255.0);
}

// A rectangle from its left, top and exclusive right and bottom edges.
QRect Edges(int left, int top, int right, int bottom) {
    return QRect(left, top, right - left, bottom - top);
}

void DrawCentredText(QPainter* painter, const QRect& rect, const QString& text,
                     const QColor& color) {
    painter->save();
    painter->setPen(color);
    const QString shown = painter->fontMetrics().elidedText(text, Qt::ElideRight, rect.width());
    painter->drawText(rect, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    painter->restore();
}

// The progress cell inside (left, top, right, bottom) of the cell.
void PaintProgress(QPainter* painter, const QModelIndex& index, const QColor& background, int left,
                   int top, int right, int bottom) {
    const QRect text_rect = Edges(left, top + 3, right, bottom);
    // The words are the model's, those a screen reader reads.
    const QString words = index.data(Qt::AccessibleTextRole).toString();
    if (index.data(UploadListModel::HeldRole).toBool()) {
        // Held jobs never upload; what they held before shows again once released.
        DrawCentredText(painter, text_rect, words,
                        UploadCellDelegate::StateTextColor(JOB_STOPPED, background));
        return;
    }
    const int state = index.data(UploadListModel::JobStateRole).toInt();
    switch (state) {
        case JOB_UPLOADING: {
            const int progress = index.data(UploadListModel::ProgressRole).toInt();
            const int filled = left + (right - left) * progress / 100;
            const QRect bar = Edges(left, top + 2, right, bottom - 2);
            const QRect done = Edges(left, top + 2, filled, bottom - 2);
            const QRect rest = Edges(filled, top + 2, right, bottom - 2);
            painter->fillRect(done, kBarGreen);
            const QColor beside = UploadCellDelegate::StateTextColor(JOB_UPLOADING, background);
            painter->save();
            painter->setPen(kBarGreen);
            painter->setBrush(Qt::NoBrush);
            painter->drawRect(bar.adjusted(0, 0, -1, -1));
            painter->restore();
            // Two passes so that the text is dark over the bar and green beside it.
            painter->save();
            painter->setClipRect(done);
            DrawCentredText(painter, text_rect, words, kTextOverBar);
            painter->setClipRect(rest);
            DrawCentredText(painter, text_rect, words, beside);
            painter->restore();
            break;
        }
        case JOB_STOPPED:
        case JOB_SUCCEEDED:
        case JOB_FAILED:
            DrawCentredText(painter, text_rect, words,
                            UploadCellDelegate::StateTextColor(state, background));
            break;
        default:
            // A waiting job whose file was not found at start-up: its text is a failure's. A
            // waiting job shows nothing; only a screen reader says that it waits.
            if (index.data(UploadListModel::MissingRole).toBool()) {
                DrawCentredText(painter, text_rect, words,
                                UploadCellDelegate::StateTextColor(JOB_FAILED, background));
            }
            break;
    }
}

QStringList LocalPaths(const QMimeData* mime) {
    QStringList paths;
    if (!mime || !mime->hasUrls()) {
        return paths;
    }
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile()) {
            paths.push_back(url.toLocalFile());
        }
    }
    return paths;
}

}  // namespace

QColor UploadCellDelegate::RowColor(int row, bool selected) {
    if (selected) {
        return kSelectedRow;
    }
    return (row % 2) ? kOddRow : kEvenRow;
}

QColor UploadCellDelegate::BarColor() {
    return kBarGreen;
}

QColor UploadCellDelegate::TextOverBar() {
    return kTextOverBar;
}

double UploadCellDelegate::Contrast(const QColor& a, const QColor& b) {
    const double la = Luminance(a);
    const double lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor UploadCellDelegate::StateTextColor(int state, const QColor& background) {
    QColor hue;
    switch (state) {
        case JOB_UPLOADING:
            hue = kPercentText;
            break;
        case JOB_STOPPED:
            hue = kStoppedText;
            break;
        case JOB_SUCCEEDED:
            hue = kSucceededText;
            break;
        default:
            hue = kFailedText;
            break;
    }
    if (Contrast(hue, background) >= kMinimumContrast) {
        return hue;
    }
    // Towards whichever end of the lightness scale reads better on this background, in small
    // steps, so that the colour stays as close to the state's own as the background allows.
    const bool darker = Contrast(Qt::black, background) > Contrast(Qt::white, background);
    const QColor hsl = hue.toHsl();
    constexpr int kSteps = 100;
    QColor shown = hue;
    for (int step = 1; step <= kSteps; ++step) {
        const double lightness = darker
                                     ? hsl.lightnessF() * (kSteps - step) / kSteps
                                     : hsl.lightnessF() + (1.0 - hsl.lightnessF()) * step / kSteps;
        // In the 8 bits a channel is painted with, so that the contrast is the painted one.
        shown = QColor::fromRgb(
            QColor::fromHslF(hsl.hslHueF(), hsl.hslSaturationF(), float(lightness)).rgb());
        if (Contrast(shown, background) >= kMinimumContrast) {
            break;
        }
    }
    return shown;
}

void UploadCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    const QRect cell = option.rect;
    painter->save();
    painter->setClipRect(cell);
    painter->translate(cell.topLeft());
    const int w = cell.width();
    const int h = cell.height();
    painter->setFont(option.font);
    const QColor background = RowColor(index.row(), option.state & QStyle::State_Selected);
    painter->fillRect(QRect(0, 0, w, h), background);
    painter->setPen(Qt::white);

    if (index.data(UploadListModel::HasJobRole).toBool()) {
        switch (index.column()) {
            case UploadListModel::kNameColumn: {
                const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
                if (!icon.isNull()) {
                    icon.paint(painter, QRect(2, 2, 16, 16));
                }
                const QRect text_rect = Edges(20, 5, w, h - 1);
                const QString name = painter->fontMetrics().elidedText(
                    index.data(Qt::DisplayRole).toString(), Qt::ElideRight, text_rect.width());
                painter->drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                                  name);
                break;
            }
            case UploadListModel::kSizeColumn:
            case UploadListModel::kSpeedColumn: {
                const QRect text_rect = Edges(0, 5, w, h - 1);
                // Two trailing blanks keep the text off the right edge.
                const QString text = painter->fontMetrics().elidedText(
                    index.data(Qt::DisplayRole).toString() + QStringLiteral("  "), Qt::ElideRight,
                    text_rect.width());
                painter->drawText(text_rect, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine,
                                  text);
                break;
            }
            case UploadListModel::kProgressColumn:
                PaintProgress(painter, index, background, 5, 2, w - 5, h - 2);
                break;
            case UploadListModel::kPathColumn: {
                const QRect text_rect = Edges(4, 5, w - 2, h - 1);
                // The folder's last parts tell folders apart best; its start is often alike.
                const QString path = painter->fontMetrics().elidedText(
                    index.data(Qt::DisplayRole).toString(), Qt::ElideLeft, text_rect.width());
                painter->drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                                  path);
                break;
            }
            default:
                break;
        }
    }
    painter->restore();
}

QSize UploadCellDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return QSize(0, CUploadListCtrl::kRowHeight);
}

CUploadListCtrl::CUploadListCtrl(QWidget* parent) : QTableView(parent) {
    setItemDelegate(new UploadCellDelegate(this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    setShowGrid(true);
    setGridStyle(Qt::SolidLine);
    setFrameShape(QFrame::NoFrame);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    setMouseTracking(true);
    // Tab moves on to the next control instead of from cell to cell.
    setTabKeyNavigation(false);
    setAccessibleName(tr("上传任务列表"));
    setAccessibleDescription(tr("每行一个上传任务：文件名、大小、上传进度或结果、上传速度"));

    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(kRowHeight);
    verticalHeader()->setMinimumSectionSize(kRowHeight);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    horizontalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(horizontalHeader(), &QHeaderView::sectionResized, this,
            &CUploadListCtrl::OnSectionResized);
    // Only a drag of the user's changes what a column keeps; the header also resizes its
    // sections itself (a model reset, a column shown).
    horizontalHeader()->viewport()->installEventFilter(this);
    connect(horizontalHeader(), &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) {
                const std::unique_ptr<QMenu> menu = CreateHeaderMenu();
                menu->exec(horizontalHeader()->mapToGlobal(pos));
            });
}

void CUploadListCtrl::SetupColumns() {
    static_assert(std::size(kColumnWidths) == UploadListModel::kColumnCount);
    std::copy(std::begin(kColumnWidths), std::end(kColumnWidths), widths_.begin());
    for (int column = 0; column < model()->columnCount(); ++column) {
        setColumnWidth(column, kColumnWidths[column]);
    }
    QHeaderView* header = horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(false);
    // A reset of the model gives the header's sections their default width again.
    connect(model(), &QAbstractItemModel::modelReset, this, &CUploadListCtrl::FitColumnsToViewport);
    connect(model(), &QAbstractItemModel::columnsInserted, this,
            &CUploadListCtrl::FitColumnsToViewport);
    FitColumnsToViewport();
}

CUploadListCtrl::Columns CUploadListCtrl::columns() const {
    return {widths_, path_shown()};
}

void CUploadListCtrl::SetColumns(const Columns& columns) {
    for (int column = UploadListModel::kNameColumn + 1; column < UploadListModel::kColumnCount;
         ++column) {
        widths_[size_t(column)] = std::clamp(columns.widths[size_t(column)], kMinimumColumnWidth,
                                             kColumnWidths[column] * 8);
    }
    SetPathShown(columns.path_shown);
    FitColumnsToViewport();
}

bool CUploadListCtrl::path_shown() const {
    const auto* shown = qobject_cast<const JobFilterModel*>(model());
    return shown && shown->path_shown();
}

void CUploadListCtrl::SetPathShown(bool shown) {
    auto* filter = qobject_cast<JobFilterModel*>(model());
    if (!filter || filter->path_shown() == shown) {
        return;
    }
    {
        const QScopedValueRollback<bool> ours(fitting_, true);
        filter->SetPathShown(shown);
    }
    FitColumnsToViewport();
    emit columnsChanged();
}

std::unique_ptr<QMenu> CUploadListCtrl::CreateHeaderMenu() {
    auto menu = std::make_unique<QMenu>(this);
    QAction* path = menu->addAction(tr("显示路径列"));
    path->setCheckable(true);
    path->setChecked(path_shown());
    connect(path, &QAction::toggled, this, &CUploadListCtrl::SetPathShown);
    connect(menu->addAction(tr("恢复默认列宽")), &QAction::triggered, this, [this] {
        Columns first;
        std::copy(std::begin(kColumnWidths), std::end(kColumnWidths), first.widths.begin());
        first.path_shown = path_shown();
        SetColumns(first);
        emit columnsChanged();
    });
    return menu;
}

bool CUploadListCtrl::eventFilter(QObject* watched, QEvent* event) {
    if (watched == horizontalHeader()->viewport()) {
        if (event->type() == QEvent::MouseButtonPress) {
            header_pressed_ = true;
        } else if (event->type() == QEvent::MouseButtonRelease) {
            header_pressed_ = false;
        }
    }
    return QTableView::eventFilter(watched, event);
}

void CUploadListCtrl::OnSectionResized(int column, int old_width, int new_width) {
    if (fitting_ || !header_pressed_ || column < 0 || column >= UploadListModel::kColumnCount) {
        return;
    }
    const int columns = model()->columnCount();
    if (column == UploadListModel::kNameColumn) {
        // The edge between the name and the size column moves: the size column gives or takes.
        const size_t next = UploadListModel::kSizeColumn;
        widths_[next] = std::max(kMinimumColumnWidth, widths_[next] - (new_width - old_width));
    } else {
        int others = 0;
        for (int other = UploadListModel::kNameColumn + 1; other < columns; ++other) {
            others += other == column ? 0 : widths_[size_t(other)];
        }
        const int room = viewport()->width() - others - kMinimumNameWidth;
        // Wider only while the name column keeps its least width; narrower always.
        const int width =
            new_width > old_width ? std::min(new_width, std::max(old_width, room)) : new_width;
        widths_[size_t(column)] = std::max(kMinimumColumnWidth, width);
    }
    FitColumnsToViewport();
    emit columnsChanged();
}

void CUploadListCtrl::FitColumnsToViewport() {
    if (!isVisible() || !model()) {
        return;  // the viewport has its size only once shown
    }
    const QScopedValueRollback<bool> ours(fitting_, true);
    const int columns = model()->columnCount();
    std::array<int, UploadListModel::kColumnCount> shown = widths_;
    int others = 0;
    for (int column = UploadListModel::kNameColumn + 1; column < columns; ++column) {
        others += shown[size_t(column)];
    }
    int name = viewport()->width() - others;
    if (columns > UploadListModel::kPathColumn && name < kMinimumNameWidth) {
        // A narrow list: the path column gives way before the name column does.
        const size_t path = UploadListModel::kPathColumn;
        const int given = std::min(kMinimumNameWidth - name, shown[path] - kMinimumColumnWidth);
        if (given > 0) {
            shown[path] -= given;
            name += given;
        }
    }
    // The list is one pixel wider than its columns at their first widths; that pixel stays
    // the list's own background, as it always was, once the name column has its first width.
    const int first_name = kColumnWidths[UploadListModel::kNameColumn];
    if (name > first_name) {
        name = std::max(first_name, name - 1);
    }
    shown[UploadListModel::kNameColumn] = std::max(0, name);
    for (int column = 0; column < columns; ++column) {
        if (columnWidth(column) != shown[size_t(column)]) {
            setColumnWidth(column, shown[size_t(column)]);
        }
    }
}

void CUploadListCtrl::resizeEvent(QResizeEvent* event) {
    // Also called when the viewport changes size, as the vertical scroll bar comes and goes.
    QTableView::resizeEvent(event);
    FitColumnsToViewport();
}

std::vector<int> CUploadListCtrl::SelectedRows() const {
    std::vector<int> rows;
    if (!selectionModel()) {
        return rows;
    }
    for (const QModelIndex& index : selectionModel()->selectedRows(UploadListModel::kNameColumn)) {
        rows.push_back(index.row());
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

QModelIndex CUploadListCtrl::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    if ((action != MoveHome && action != MoveEnd) || !model() || model()->rowCount() == 0) {
        return QTableView::moveCursor(action, modifiers);
    }
    const int column =
        currentIndex().isValid() ? currentIndex().column() : int(UploadListModel::kNameColumn);
    int row = 0;
    if (action == MoveEnd) {
        // The rows after the last job are only the list's filling.
        row = model()->rowCount() - 1;
        while (row > 0 && !model()->index(row, column).data(UploadListModel::HasJobRole).toBool()) {
            --row;
        }
    }
    return model()->index(row, column);
}

void CUploadListCtrl::paintEvent(QPaintEvent* event) {
    {
        QPainter painter(viewport());
        const int rows = model() ? model()->rowCount() : 0;
        // Below the stripes: the colour a next row would have.
        painter.fillRect(viewport()->rect(),
                         UploadCellDelegate::RowColor(
                             std::max(rows, int(UploadListModel::kMinimumRows)), false));
        PaintEmptyStripes(painter, rows);
    }
    QTableView::paintEvent(event);
}

void CUploadListCtrl::PaintEmptyStripes(QPainter& painter, int rows) {
    // A short list is filled up to the list's least rows with empty stripes as the table paints
    // rows: each cell its row's colour inside the grid's lines.
    if (!model() || rows >= UploadListModel::kMinimumRows) {
        return;
    }
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QColor grid = QColor::fromRgba(
        static_cast<QRgb>(style()->styleHint(QStyle::SH_Table_GridLineColor, &option, this)));
    const int columns = model()->columnCount();
    const int top =
        rows > 0 ? rowViewportPosition(rows - 1) + rowHeight(rows - 1) : -verticalOffset();
    const int right = horizontalHeader()->length() - horizontalHeader()->offset() - 1;
    for (int row = rows; row < UploadListModel::kMinimumRows; ++row) {
        const int y = top + (row - rows) * kRowHeight;
        if (y >= viewport()->height()) {
            break;
        }
        const QColor background = UploadCellDelegate::RowColor(row, false);
        for (int column = 0; column < columns; ++column) {
            if (isColumnHidden(column)) {
                continue;
            }
            const int x = columnViewportPosition(column);
            painter.fillRect(QRect(x, y, columnWidth(column) - 1, kRowHeight - 1), background);
        }
        painter.setPen(grid);
        painter.drawLine(0, y + kRowHeight - 1, right, y + kRowHeight - 1);
        for (int column = 0; column < columns; ++column) {
            if (isColumnHidden(column)) {
                continue;
            }
            const int x = columnViewportPosition(column) + columnWidth(column) - 1;
            painter.drawLine(x, y, x, y + kRowHeight - 1);
        }
    }
}

void CUploadListCtrl::dragEnterEvent(QDragEnterEvent* event) {
    if (!LocalPaths(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void CUploadListCtrl::dragMoveEvent(QDragMoveEvent* event) {
    if (!LocalPaths(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void CUploadListCtrl::dropEvent(QDropEvent* event) {
    const QStringList paths = LocalPaths(event->mimeData());
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit filesDropped(paths);
}

void CUploadListCtrl::contextMenuEvent(QContextMenuEvent* event) {
    emit contextMenuWanted(event->globalPos());
    event->accept();
}

bool CUploadListCtrl::viewportEvent(QEvent* event) {
    const bool handled = QTableView::viewportEvent(event);
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        tip_index_ = indexAt(help->pos());
        tip_global_pos_ = help->globalPos();
        tip_text_ = QToolTip::isVisible() ? QToolTip::text() : QString();
    }
    return handled;
}

void CUploadListCtrl::dataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right,
                                  const QList<int>& roles) {
    QTableView::dataChanged(top_left, bottom_right, roles);
    // Only a tip that is still this list's own, over a row that changed.
    if (!tip_index_.isValid() || tip_text_.isEmpty() || !QToolTip::isVisible() ||
        QToolTip::text() != tip_text_ || tip_index_.row() < top_left.row() ||
        tip_index_.row() > bottom_right.row()) {
        return;
    }
    const QString text = tip_index_.data(Qt::ToolTipRole).toString();
    if (text == tip_text_) {
        return;
    }
    if (text.isEmpty()) {
        QToolTip::hideText();
        tip_text_.clear();
        return;
    }
    QToolTip::showText(tip_global_pos_, text, viewport(), visualRect(tip_index_));
    tip_text_ = text;
}
