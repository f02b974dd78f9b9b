#!/usr/bin/python3
"""Reads an xlsx workbook with openpyxl and prints what the tests compare as
JSON: sheet names, and per sheet every written cell (value, type, number
format, bold, border, fill and font colour), column widths, row heights,
frozen panes and the autofilter range."""
import datetime
import json
import sys

import openpyxl
from openpyxl.utils import get_column_letter


def rgb(color):
    # A colour given as RGB text; theme and indexed colours read as None.
    if color is None or color.type != "rgb":
        return None
    return color.rgb


def cell_json(c):
    v = c.value
    if isinstance(v, datetime.datetime):
        v = v.strftime("%Y-%m-%d %H:%M:%S")
    return {
        "value": v,
        "type": c.data_type,
        "format": c.number_format,
        "bold": bool(c.font.b),
        "size": c.font.sz,
        "border": c.border.left.style,
        "fill": rgb(c.fill.fgColor) if c.fill.fill_type == "solid" else None,
        "color": rgb(c.font.color),
        "center": c.alignment.horizontal == "center",
        "wrap": bool(c.alignment.wrap_text),
    }


def widths(ws):
    # One <col> element may cover a range of columns.
    out = {}
    for d in ws.column_dimensions.values():
        if d.customWidth:
            for i in range(d.min, d.max + 1):
                out[get_column_letter(i)] = d.width
    return out


def main():
    wb = openpyxl.load_workbook(sys.argv[1])
    out = {"sheets": wb.sheetnames}
    for ws in wb.worksheets:
        cells = {}
        for row in ws.iter_rows():
            for c in row:
                if c.value is None and not c.has_style:
                    continue
                cells[c.coordinate] = cell_json(c)
        out[ws.title] = {
            "cells": cells,
            "max_row": ws.max_row,
            "freeze": ws.freeze_panes,
            "filter": ws.auto_filter.ref,
            "widths": widths(ws),
            "heights": {str(k): d.ht for k, d in ws.row_dimensions.items() if d.ht is not None},
        }
    json.dump(out, sys.stdout)


main()
