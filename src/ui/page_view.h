// The view of one desk page: a report-style table (several rows selectable,
// whole rows selected, grid lines, columns reorderable by dragging) whose
// column widths and order are kept in the settings between runs.
#pragma once

#include <QTableView>
#include <cstdint>
#include <string>
#include <vector>

namespace ordrelay {

class ListPage;
class PageModel;
class Settings;

class PageView : public QTableView {
    Q_OBJECT
public:
    // `windowTitle` names the stored layout; `fullWidth` is the width a
    // column that spans the page gets by default (and the width that the
    // columns up to a REST_WIDTH one share).
    PageView(ListPage& page, Settings& settings, const std::string& windowTitle, int fullWidth,
             QWidget* parent = nullptr);
    ~PageView() override;

    ListPage& page() const;
    // With a REST_WIDTH column: the default width of the columns up to and
    // including it (so a window this wide shows them all); else 0.
    int preferredWidth() const { return preferredWidth_; }

    // Applies the stored widths and order when both are stored.
    void LoadLayout();
    // Stores the current widths and order.
    void SaveLayout();

    // The selected rows, top to bottom.
    std::vector<int> selectedRowsInOrder() const;

    // "ListView_" + title with every blank as "_" + "_" + control id.
    static std::string LayoutSection(const std::string& windowTitle, int controlId);
    static std::vector<std::uint8_t> PackInts(const std::vector<std::int32_t>& values);
    static std::vector<std::int32_t> UnpackInts(const std::vector<std::uint8_t>& bytes);

private:
    void applyDefaultWidths(int fullWidth);

    PageModel* model_;
    Settings& settings_;
    std::string section_;
    int preferredWidth_ = 0;
};

}  // namespace ordrelay
