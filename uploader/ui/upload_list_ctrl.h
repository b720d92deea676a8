// The job list: a table view whose cells are all painted by UploadCellDelegate.
#pragma once

#include "upload_list_model.h"

#include <QStyledItemDelegate>
#include <QTableView>

#include <array>
#include <memory>

class QMenu;
class QPainter;

// Paints every cell: row background, icon and name, right-aligned size and speed, and the
// progress bar or outcome text of the job's state.
class UploadCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Colours of the list, shared with the view's painting below the last row.
    static QColor RowColor(int row, bool selected);

    // The colour of a job state's text (the progress column's outcome, and the percentage
    // beside the bar) on this background: the state's hue, lighter or darker until it reads at
    // a contrast of at least kMinimumContrast.
    static QColor StateTextColor(int state, const QColor& background);
    // The filled part of the progress bar, and the percentage over it.
    static QColor BarColor();
    static QColor TextOverBar();
    // WCAG 2 contrast ratio of two opaque colours, 1 to 21.
    static double Contrast(const QColor& a, const QColor& b);
    static constexpr double kMinimumContrast = 4.5;
};

// The list control: columns the user may widen and narrow by their header's edges, the name
// column taking what the others leave; no horizontal scroll bar, several rows selectable, files
// and folders accepted by drag and drop (reported through filesDropped). Its model is the
// window's JobFilterModel. UI thread only.
class CUploadListCtrl : public QTableView {
    Q_OBJECT
  public:
    static constexpr int kRowHeight = 20;

    explicit CUploadListCtrl(QWidget* parent = nullptr);

    // Columns, widths, row height and colours; the model must be set first.
    void SetupColumns();

    // Widths of the columns in order at first; the name column gives way to the vertical scroll
    // bar, so that no column, the speed column last, is ever covered by it, and takes the room a
    // wider list gives.
    static constexpr int kColumnWidths[] = {250, 98, 251, 120, 200};
    // A column dragged narrower stops here; one dragged wider stops where the name column would
    // get narrower than kMinimumNameWidth.
    static constexpr int kMinimumColumnWidth = 40;
    static constexpr int kMinimumNameWidth = 120;

    // The columns as the user left them: the widths of the columns after the name column (the
    // name column's own is what they leave), and whether the path column shows.
    struct Columns {
        std::array<int, UploadListModel::kColumnCount> widths{};
        bool path_shown = false;
    };
    Columns columns() const;
    // Widths out of range are taken at their bound; the name column's is ignored.
    void SetColumns(const Columns& columns);
    void SetPathShown(bool shown);
    bool path_shown() const;
    // The header's context menu: the path column shown or not, the first widths again. Owned by
    // the caller.
    std::unique_ptr<QMenu> CreateHeaderMenu();

    // Selected row numbers, ascending.
    std::vector<int> SelectedRows() const;

  signals:
    // Local paths dropped on the list, in the order the drop delivered them.
    void filesDropped(const QStringList& paths);
    // A right click anywhere on the list, at this global position.
    void contextMenuWanted(const QPoint& global_pos);
    // The user changed a column's width or showed or hid the path column.
    void columnsChanged();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // An open tip of a changed row shows the row's new text (a live rate, time left).
    void dataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right,
                     const QList<int>& roles = QList<int>()) override;

    // Home and End go to the first row and the last job; Ctrl with them as well.
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;

  private:
    void FitColumnsToViewport();
    void PaintEmptyStripes(QPainter& painter, int rows);
    // A header's edge dragged: the name column's moves the edge between it and the next column.
    void OnSectionResized(int column, int old_width, int new_width);

    // What the user wants of each column after the name column; the path column's also while
    // it is hidden, or given way to a narrow list.
    std::array<int, UploadListModel::kColumnCount> widths_{};
    bool fitting_ = false;
    bool header_pressed_ = false;

    // The cell whose tip this list showed last, where, and with which text.
    QPersistentModelIndex tip_index_;
    QPoint tip_global_pos_;
    QString tip_text_;
};
