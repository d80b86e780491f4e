#pragma once

// Marks and plan building: what the buttons and menu items of the first tab do, as logic over
// the data module. The screen is reached through its port (screen.h).

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "data/data.h"
#include "plan/screen.h"

namespace plan {

// Marks (the ML table) of the materials shown in the materials grid.
class Marks {
  public:
    Marks(data::TData& data, Screen& screen) : d_(data), screen_(screen) {}
    // Double click on the materials grid: the current material's mark on or off.
    void toggle();
    void markGroup();    // N6Click
    void unmarkGroup();  // N7Click
    void clearAll();     // N8Click

  private:
    void groupPass(bool mark);
    bool findMark(const std::string& grup, const std::string& nnum);
    data::TData& d_;
    Screen& screen_;
};

// The program's texts are Russian, written in UTF-8 here; inside the program text is ANSI.
std::string ansi(const char* utf8);
// A whole message (one of plan::text, UTF-8) in ANSI, its places {1} to {9} taking the values
// (ANSI) in order.
std::string fill(const char* pattern, std::initializer_list<std::string> values);

// A row of the plan: the old pair, the material's name, the new pair.
struct PlanRow {
    std::string grup, nnum, name, ngrup, nnnum;
};

// Appends `row` to the plan and posts it.
void appendPlanRow(data::TData& data, const PlanRow& row);
// The plan's rows, in its order.
std::vector<PlanRow> planRows(data::TData& data);

// Plan building and the plan's maintenance.
class PlanBuilder {
  public:
    PlanBuilder(data::TData& data, Screen& screen) : d_(data), screen_(screen) {}
    void toPlan();  // Button1Click, "В план"
    void toOtherGroup();  // Button2Click, "В другую группу", and the chooser's "Добавить"
    void clear();      // Button3Click, "Очистить"
    void deleteRow();  // Button4Click, "Удалить"

    // Rows given by hand (the command line; their names are looked up), each checked as plan
    // building checks its rows: the pair already planned, the new pair taken in the materials or
    // the plan (earlier rows of the same list included), or a value too wide for its field. All are
    // added, or none (none at all when `checkOnly`): the refusals come back with the index of their
    // row.
    struct Refusal {
        std::size_t row;
        std::string reason;
    };
    std::vector<Refusal> addRows(const std::vector<PlanRow>& rows, bool checkOnly = false);
    // Rows a transfer could not apply everywhere, put back as they were: unlike addRows, the
    // new pair may already be in the materials (the tables that took the row). A row whose
    // material is already planned is skipped. Names come from the material under its old pair,
    // or under its new one where the material table took the row. Returns how many were added.
    // With `returned`, notes per row whether it went back into the plan.
    std::size_t returnRows(const std::vector<PlanRow>& rows, std::vector<bool>* returned = nullptr);

  private:
    void buildIntoChosenGroup();
    std::string nameOf(const std::string& grup, const std::string& nnum);
    bool taken(const std::string& ngrup, const std::string& nnum);
    void finish();
    data::TData& d_;
    Screen& screen_;
};

}  // namespace plan
