#pragma once

// The texts of plan building, the plan check, the transfer and its safeguards (backups, change
// logs, the check after the write), its ending and the restore, in one place: UTF-8 here, ANSI
// through plan::ansi and plan::fill in the tables' layers, QString through app::qs in the window.
// Each message is whole: its places {1}, {2} ... take the values (plan::fill).

namespace plan::text {

// Plan building.
inline constexpr const char* kBuildingPlan = "Формирование плана операций";
inline constexpr const char* kNothingMarked = "Нет отмеченных позиций";
// The material, its name, the group it was to go to.
inline constexpr const char* kAlreadyPlanned =
    "Позиция {1} {2} {3} уже есть в плане операций и не будет перемещена в группу {4}";
// The new item number dialog's title: the target group.
inline constexpr const char* kPairTakenAskNumber =
    "Комбинация группы {1} и н/номера уже есть в номенклатуре или в плане операций\r"
    "Введите новый н/номер.";

// A plan import's lines that are not rows.
inline constexpr const char* kCsvHeader = "первая строка должна быть {1}";
inline constexpr const char* kCsvCharacters = "символы вне кодовой страницы Windows-1251";
inline constexpr const char* kCsvValues = "нужно 4 значения через ';', а их {1}";
inline constexpr const char* kCsvEmpty = "файл пуст";

// Rows refused by a plan import or a row added by hand.
inline constexpr const char* kRowEmptyValue = "пустое значение";
inline constexpr const char* kRowGroupTooWide = "группа длиннее 5 символов";
inline constexpr const char* kRowNumberTooWide = "номенклатурный номер длиннее 13 символов";
inline constexpr const char* kRowNoMaterial = "нет материала с такой группой и номером";
inline constexpr const char* kRowPlanned = "материал уже есть в плане";
inline constexpr const char* kRowPairTaken =
    "новая группа и номер уже заняты в материалах или в плане";

// The plan check's report.
inline constexpr const char* kCheckTitle = "Проверка плана: позиций {1}, таблиц {2}";
inline constexpr const char* kCheckEmptyList = "Список таблиц пуст: перенос ничего не изменит";
inline constexpr const char* kCheckUnread = "{1}: не прочитана: {2}";
inline constexpr const char* kCheckWillChange = "{1}: будет изменено записей: {2}";
inline constexpr const char* kCheckWillChangeReadInFull =
    "{1}: будет изменено записей: {2} (прочитана целиком: {3})";
// A row: its number, its old group and number, its new ones.
inline constexpr const char* kCheckRow = "строка {1} ({2}/{3} -> {4}/{5})";
inline constexpr const char* kCheckNoSuchPair = "Ничего не изменит {1}: такой пары нет в таблицах";
inline constexpr const char* kCheckSamePair =
    "Ничего не изменит {1}: новая пара совпадает со старой";
inline constexpr const char* kCheckBlank = "Пустая новая группа или номер: {1}";
// The pair, how many materials would share it.
inline constexpr const char* kCheckMerge = "Слияние: пару {1}/{2} получат {3} материала:";
inline constexpr const char* kCheckMergeWithUnmoved =
    "Слияние: пару {1}/{2} получат {3} материала, один из них не переносится:";
inline constexpr const char* kCheckUnlisted =
    "Не в списке таблиц (останется со старыми парами): {1}";
inline constexpr const char* kCheckClean = "Замечаний нет";
// Why a table was read in full.
inline constexpr const char* kCheckNoPairTag = "нет тега, который начинается с GRUP и NNUM";
inline constexpr const char* kCheckTagUnproven = "ключи не совпали с записями в теге {1}";
inline constexpr const char* kCheckIndexUnread = "индекс не читается: {1}";
inline constexpr const char* kCheckNoPairFields = "нет символьных полей GRUP и NNUM";
// Before a transfer whose plan merges materials or leaves a value empty.
inline constexpr const char* kCheckFoundErrors = "Проверка плана нашла ошибки:";
inline constexpr const char* kCheckGoOn = "Продолжить перенос?";
inline constexpr const char* kCheckAddTables = "Добавить в список таблиц";

// The run.
inline constexpr const char* kQuietDatabase =
    "Убедитесь что никто не работает в базе\r\nи нажмите ОК";
inline constexpr const char* kRunStarted = ": Запущен перенос {1} позиций";
inline constexpr const char* kTableStarted = ":Обрабатывается {1}";
// A journal line, and the seconds the table took.
inline constexpr const char* kTableTook = "{1} ;{2} сек";
inline constexpr const char* kRunEnded = ": Перенос завершен";
// A plan row a table did not take: its group and number, why.
inline constexpr const char* kRowFailed = ":Grup:{1},Nnum:{2} {3}";
// A failure beyond a single row.
inline constexpr const char* kRunFailed = ":{1}";
inline constexpr const char* kReindexNow =
    "После переноса нужно переиндексировать базу\r\nс восстановлением целостности!";

// Room for the backup: megabytes needed, megabytes free, megabytes old backups free.
inline constexpr const char* kNoRoom =
    "Недостаточно места на диске для переноса: нужно {1} МБ, свободно {2} МБ\r\n"
    "Ничего не изменено.";
inline constexpr const char* kRemoveOldBackups =
    "Недостаточно места на диске для переноса: нужно {1} МБ, свободно {2} МБ.\r\n"
    "Удалить старые копии таблиц ({3} МБ)?";
inline constexpr const char* kOldBackupRemoved =
    ":Удалена копия таблиц {1}: не хватало места на диске";

// The check after the write (journal lines): the table, and what the check found.
inline constexpr const char* kIndexesChecked = ":Индексы проверены {1}";
inline constexpr const char* kIndexesFinding = ":Индексы {1}: {2}";

// The ending of a run with errors: the error lines, then what happened to the plan.
inline constexpr const char* kEndedWithErrors = "Перенос завершён с ошибками: {1}";
inline constexpr const char* kFailedRowsKept =
    "Строки плана, которые не удалось перенести, оставлены в плане;";
// After a failure beyond a single row (a table, the list of tables): the run cannot tell which
// rows the tables took.
inline constexpr const char* kWholePlanKept =
    "Не все таблицы обработаны до конца: план оставлен целиком;";
inline constexpr const char* kSeeJournal = "подробности в журнале.";
inline constexpr const char* kBackupWhere = "Журнал, план и копии таблиц: {1}";
inline constexpr const char* kFailedRowsBack =
    "Их можно вернуть в план: «Файл», «Восстановить таблицы...»";
inline constexpr const char* kFailedRowsBackCommand =
    "Их можно вернуть в план: lorf-mgrup-cli restore {1} --replan";

// Restore.
inline constexpr const char* kRestoreMenu = "Восстановить таблицы...";
inline constexpr const char* kRestoreTitle = "Восстановление таблиц";
inline constexpr const char* kRestoreList = "Копии таблиц, сделанные при переносах:";
inline constexpr const char* kRestoreColumns[] = {"Перенос", "Таблицы", "Строк плана", "Ошибок",
                                                  "Не перенесено"};
inline constexpr const char* kRestore = "Восстановить";
inline constexpr const char* kReplan = "Вернуть строки в план";
inline constexpr const char* kDeleteBackup = "Удалить копию";
inline constexpr const char* kRestoreAsk =
    "Восстановить таблицы, какими они были до переноса {1}?\nУбедитесь что никто не работает в "
    "базе.";
// The tables changed since, a line each.
inline constexpr const char* kRestoreChanged =
    "Таблицы изменены после переноса:\n{1}Восстановить и их? Изменения, сделанные после переноса, "
    "будут потеряны.";
// A line per table: the table, and for a failure why.
inline constexpr const char* kRestored = "{1}: восстановлена";
inline constexpr const char* kNotRestored = "{1}: не восстановлена: {2}";
inline constexpr const char* kNotInDatabase = "{1}: нет в базе, не восстановлена";
inline constexpr const char* kChangedSince = "{1}: изменена после переноса, не восстановлена";
inline constexpr const char* kAlreadyRestored = "{1}: уже восстановлена из этой копии";
// The backup, a line of its restore.
inline constexpr const char* kRestoreJournal = "Восстановление из копии {1}: {2}";
// A row put back into the plan: its old pair, its new pair, the tables that did not take it.
inline constexpr const char* kReplanAlreadyPlanned = "{1}: уже есть в плане, не возвращена";
inline constexpr const char* kReplanReturned = "{1} -> {2}";
inline constexpr const char* kReplanNotTakenBy = "{1} -> {2}: не перенесена в {3}";
inline constexpr const char* kReplanned = "Возвращено строк в план: {1}";
inline constexpr const char* kDeleteBackupAsk = "Удалить копию {1}?";

}  // namespace plan::text
