"""Time windows as partition values: days, weeks (named by their Monday) and months, in UTC.

A window's value is an ISO text ("2024-01-31", a week "2024-01-29", a month "2024-01"), so
everywhere but here it is an ordinary partition value: in keys, folders and selections.
"""

from __future__ import annotations

import datetime as dt
import re

from _mervo import Partitions, asset, partitions

__all__ = ["PREVIOUS", "daily", "monthly", "previous", "weekly", "window", "window_start"]

UTC = dt.timezone.utc
_MONTH_TEXT = re.compile(r"[0-9]{4}-[0-9]{2}")
_ONE_DAY = dt.timedelta(days=1)


def _floor(day: dt.date, period: str) -> dt.date:
    """The start of the window of `period` that holds `day`."""
    if period == "week":
        return day - dt.timedelta(days=day.weekday())
    if period == "month":
        return day.replace(day=1)
    return day


def _after(start: dt.date, period: str) -> dt.date:
    """The start of the window after the one starting on `start`."""
    if period == "week":
        return start + dt.timedelta(days=7)
    if period == "month":
        return dt.date(start.year + start.month // 12, start.month % 12 + 1, 1)
    return start + _ONE_DAY


def _now() -> dt.datetime:
    return dt.datetime.now(UTC)


def _midnight(day: dt.date) -> dt.datetime:
    return dt.datetime(day.year, day.month, day.day, tzinfo=UTC)


def _instant(value, caller: str, what: str) -> dt.datetime:
    """A start or end given as a datetime (naive ones are UTC), a date or an ISO text, as an
    aware UTC datetime."""
    if isinstance(value, dt.datetime):
        return value.replace(tzinfo=UTC) if value.tzinfo is None else value.astimezone(UTC)
    if isinstance(value, dt.date):
        return _midnight(value)
    if isinstance(value, str):
        day = _parse(value)
        if day is None:
            raise ValueError(f"{caller}(): {what} {value!r} is not a date: expected YYYY-MM-DD or YYYY-MM")
        return _midnight(day)
    raise TypeError(f"{caller}(): {what} must be a date, a datetime or a text like '2024-01-31', "
                    f"not {type(value).__name__}")


def _parse(text: str) -> dt.date | None:
    """The first day of "YYYY-MM-DD" or "YYYY-MM"; None for any other text or a date that
    does not exist. Planning asks this of every partition value once: kept quick."""
    if len(text) == 10 and text[4] == "-" and text[7] == "-":
        pass
    elif len(text) == 7 and text[4] == "-":
        text += "-01"
    else:
        return None
    try:  # the three fields, ASCII digits only: the shapes above leave fromisoformat no other form
        return dt.date.fromisoformat(text)
    except ValueError:
        return None


def _text(start: dt.date, period: str) -> str:
    return f"{start.year:04d}-{start.month:02d}" if period == "month" else start.isoformat()


def _windows(period: str, caller: str, start, end) -> Partitions:
    begin = _instant(start, caller, "start")
    stop = _now() if end is None else _instant(end, caller, "end")
    if stop < begin and end is not None:  # with no end, a start still to come has no windows yet
        raise ValueError(f"{caller}(): end {end} is before start {start}")
    day = _floor(begin.date(), period)
    if _midnight(day) < begin:  # only whole windows: the first one starts at `start` or after
        day = _after(day, period)
    values = []
    following = _after(day, period)
    while _midnight(following) <= stop:
        values.append(_text(day, period))
        day, following = following, _after(following, period)
    return partitions(values)


def daily(start, end=None) -> Partitions:
    """One partition per day ("2024-01-31") from `start` (inclusive) to `end` (exclusive);
    with `end=None`, every day that has ended (UTC)."""
    return _windows("day", "daily", start, end)


def weekly(start, end=None) -> Partitions:
    """One partition per week, Monday to Monday, named by its Monday ("2024-01-29"), for the
    whole weeks from `start` (inclusive) to `end` (exclusive); with `end=None`, every week
    that has ended (UTC)."""
    return _windows("week", "weekly", start, end)


def monthly(start, end=None) -> Partitions:
    """One partition per month ("2024-01") for the whole months from `start` (inclusive) to
    `end` (exclusive); with `end=None`, every month that has ended (UTC)."""
    return _windows("month", "monthly", start, end)


def window(value: str, period: str | None = None) -> tuple[dt.datetime, dt.datetime]:
    """A window's start (inclusive) and end (exclusive) as aware UTC datetimes: "2024-01" is a
    month, "2024-01-31" a day; a week's value is its Monday's date, so give `period="week"`."""
    day = _parse(value) if isinstance(value, str) else None
    if day is None:
        raise ValueError(f"window(): {value!r} is not a window: expected YYYY-MM-DD or YYYY-MM")
    monthly_text = _MONTH_TEXT.fullmatch(value) is not None
    if period is None:
        period = "month" if monthly_text else "day"
    if period not in ("day", "week", "month") or (period == "month") != monthly_text:
        raise ValueError(f"window(): {value!r} is not a {period} window")
    if period == "week" and day.weekday() != 0:
        raise ValueError(f"window(): a week is named by its Monday; {value} is a {day:%A}")
    return _midnight(day), _midnight(_after(day, period))


def window_start(value) -> dt.date | None:
    """The first day of the window a partition value names, None when it names none."""
    return _parse(value) if isinstance(value, str) else None


# How an input that reads the previous window is written: the decorator keeps `inputs` values
# as reference texts, so the mark travels in the text (an asset named so exactly still wins).
PREVIOUS = "previous:"


def _declared(function) -> None:
    pass


def previous(upstream) -> str:
    """An input that gives each window's job the upstream's value for the window before it
    (None for the first): `inputs={"before": previous(sales)}`, or by name, as an asset that
    reads its own previous window must: `previous("running_total")`."""
    if isinstance(upstream, str):
        reference = upstream
    else:
        try:
            marked = upstream.__mervo_kind__ == "asset"
        except Exception:
            marked = False
        if not marked:
            raise TypeError(f"previous() takes an @asset function or an asset's name, not {type(upstream).__name__}")
        # The very reference the decorator would store for it.
        reference = asset(inputs={"x": upstream})(_declared).__mervo_metadata__["inputs"]["x"]
    if reference.startswith(PREVIOUS):
        raise ValueError("previous() of previous(): read the window before with one previous()")
    return PREVIOUS + reference
