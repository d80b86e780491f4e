#pragma once

// What the plan and transfer logic need of the screen, in one port: the progress window, the
// journal, boxes and questions, the dialogs of plan building, the main window, and the front
// end's own terms. The main window implements it with Qt, the command line on the console, the
// tests with scripts. Texts are program text (ANSI); lines of a box are parted by "\r\n".

#include <cstdint>
#include <optional>
#include <string>

namespace plan {

// What the new item number dialog shows and starts with.
struct NewNumberRequest {
    std::string title;  // two lines, separated by a carriage return
    std::string grup, nnum, ngrup;
    std::string candidate;  // the edit box's text
};

class Screen {
  public:
    virtual ~Screen() = default;

    // ---- the progress window (the window takes no input while it shows)
    // Shown with its upper line and small line (left as they were when absent), its lower line,
    // and the bar at 0 of `max`.
    virtual void progressShow(const std::optional<std::string>& upper,
                              const std::optional<std::string>& small, const std::string& lower,
                              int max) = 0;
    virtual void progressUpper(const std::string&) {}
    virtual void progressLower(const std::string&) {}
    virtual void progressAdvance(int steps) = 0;
    virtual void progressClose() = 0;
    // Lets pending window messages run once.
    virtual void processMessages() {}

    // ---- the journal
    // The time stamp a journal line begins with.
    virtual std::string journalStamp() = 0;
    virtual void journalAppend(const std::string& line) = 0;
    // The line appended last, shown anew (the elapsed time added to it).
    virtual void journalReplaceLast(const std::string& line) = 0;
    // The journal to the front.
    virtual void showJournal() {}
    // A journal line of plan building: the stamp, " : ", the text.
    void log(const std::string& text) { journalAppend(journalStamp() + " : " + text); }

    // ---- boxes, questions and dialogs (the progress window steps aside while one shows)
    // A plain message box.
    virtual void message(const std::string& text) = 0;
    // The box that asks for a quiet database before the run: true to go on (its OK), false
    // when it was closed otherwise (Escape, the close button), which cancels the run.
    virtual bool proceed(const std::string& text) {
        message(text);
        return true;
    }
    // A yes-or-no question, "no" the default; a screen that cannot ask says no.
    virtual bool ask(const std::string&) { return false; }
    // The target-group chooser, modal; true when the user pressed "Добавить". The chosen group
    // is the current row of NMgrup. A screen without one chooses nothing.
    virtual bool chooseGroup() { return false; }
    // The new item number dialog, modal; true for OK with the entry in `number`.
    virtual bool askNewNumber(const NewNumberRequest&, std::string&) { return false; }

    // ---- the main window
    // The status line and a re-read of the materials.
    virtual void status() {}
    // The plan tab to the front.
    virtual void showPlanTab() {}

    // ---- the front end's own terms
    // How the rows a run could not move are put back into the plan from its backup (named by
    // its folder).
    virtual std::string replanHint(const std::string& backup);
    // The millisecond tick counter (32 bits, wrapping).
    virtual std::uint32_t ticks();
    // The decimal separator of the elapsed seconds in the journal.
    virtual char decimalSeparator() { return '.'; }
};

// The screen of runs without one (scripts, benchmarks): nothing shown, no journal, every
// question answered no and every dialog closed without a choice.
class SilentScreen : public Screen {
  public:
    void progressShow(const std::optional<std::string>&, const std::optional<std::string>&,
                      const std::string&, int) override {}
    void progressAdvance(int) override {}
    void progressClose() override {}
    std::string journalStamp() override { return {}; }
    void journalAppend(const std::string&) override {}
    void journalReplaceLast(const std::string&) override {}
    void message(const std::string&) override {}
};

}  // namespace plan
