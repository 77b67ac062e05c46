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
    // column that spans the page gets by default.
    PageView(ListPage& page, Settings& settings, const std::string& windowTitle, int fullWidth,
             QWidget* parent = nullptr);
    ~PageView() override;

    ListPage& page() const;
    PageModel* pageModel() const { return model_; }
    const std::string& layoutSection() const { return section_; }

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
    PageModel* model_;
    Settings& settings_;
    std::string section_;
};

}  // namespace ordrelay
