#!/usr/bin/env python3
"""Writes the decoder's seed corpus: one valid message of every incoming id
(both shapes where the layout varies), plus a few streams of several messages.
Run: python3 fuzz/make_corpus.py [OUT_DIR] (default fuzz/corpus/decoder)."""
import os
import sys


def msg(*fields):
    return b"".join(str(f).encode() + b"\0" for f in fields)


def open_order(scale_empty=False, commission_empty=False):
    scale = ["", "", ""] if scale_empty else [4, 75, 0.125]
    comm = ["", "", ""] if commission_empty else [1.25, 1.0, 2.5]
    return msg(5, 20,
               1001, 8314, "IBM", "OPT", "20270115", 95.5, "C", "SMART", "USD", "IBM  270115C00095500",
               "BUY", 300, "LMT", 95.25, 1.5, "GTC", "oca1", "DU12345", "C", 1,
               "ref-7", 17, 987654321, 1, 0, 0.05, "20260101 09:30:00", "x", "grp", "EqualQuantity",
               "12.5", "prof", "20261231 16:00:00", "I", 0.25, "SFIRM", 2, "LOC", 3, 10.5,
               11.5, 0.75, 9.25, 12.75, 50, 1, 0, 1, "", 2,
               0, 1, 99.5, 1000, 4, 0.35, 2, "MKT", 2.5, 1,
               1, 94.75, 3.5, 6, "legs", *scale, "CLR", "Away",
               1, "PreSubmitted", "1000", "800", "50000", *comm, "USD", "careful")


def historical(rows):
    fields = [17, 3, 70, "20260101", "20260105", rows]
    for k in range(rows):
        fields += ["2026010%d" % (k + 1), 10.5 + k, 11.25, 9.75, 10.0, 1000, 10.125,
                   "TRUE" if k == 0 else "false", 7]
    return msg(*fields)


def scanner(rows):
    fields = [20, 1, 80, rows]
    for k in range(rows):
        fields += [k + 1, 100 + k, "SYM%d" % k, "STK", "", 0.0, "", "SMART", "USD", "SYM%d" % k,
                   "NMS", "NMS", "d", "b", "p", "l"]
    return msg(*fields)


MESSAGES = {
    "01_tick_price_bid": msg(1, 6, 5, 1, 101.25, 300, 1),
    "01_tick_price_other": msg(1, 6, 5, 9, 99.5, 300, 0),
    "02_tick_size": msg(2, 6, 8, 0, 1200),
    "03_order_status": msg(3, 5, 42, "Submitted", 100, 200, 95.5, 777, 41, 95.75, 3, "locate"),
    "04_error": msg(4, 2, 42, 201, "Order rejected"),
    "05_open_order": open_order(),
    "05_open_order_unset": open_order(True, True),
    "06_account_value": msg(6, 2, "NetLiquidation", "12345.67", "USD", "DU1"),
    "07_portfolio_value": msg(7, 6, 76792991, "ES", "FUT", "202703", 0, "", "USD", "ESH7",
                              -2, 5000.25, -10000.5, 4990.125, -20.5, 30.75, "DU1"),
    "08_account_time": msg(8, 1, "13:45"),
    "09_next_valid_id": msg(9, 1, 5001),
    "10_contract_details": msg(10, 4, "MSFT", "STK", "", 0, "", "ISLAND", "USD", "MSFT", "NMS", "NMS",
                               272093, 0.01, "", "LMT,MKT", "SMART,ISLAND", 1),
    "11_execution_details": msg(11, 5, 1001, 8314, "IBM", "STK", "", 0, "", "SMART", "USD", "IBM",
                                "0001f4e8.01", "20260101  10:00:00", "DU1", "ISLAND", "BOT", 300, 95.375,
                                12345, 2, 0),
    "12_market_depth": msg(12, 1, 3, 4, 1, 0, 25.5, 900),
    "13_market_depth_l2": msg(13, 1, 3, 4, "NSDQ", 2, 1, 25.25, 800),
    "14_news_bulletin": msg(14, 1, 9, 1, "Exchange halted", "NYSE"),
    "15_managed_accounts": msg(15, 1, "DU1,DU2"),
    "16_fa_data": msg(16, 1, 2, "<xml/>"),
    "17_historical_0": historical(0),
    "17_historical_1": historical(1),
    "17_historical_3": historical(3),
    "18_bond_details": msg(18, 1, "T", "BOND", "912828XX", 4.125, "20301115", "20201115", "AAA", "GOVT",
                           "FIXED", 1, 0, 1, "appendix", "SMART", "USD", "BONDS", "TBOND", 4455, 0.001,
                           "LMT", "SMART", "20280101", "CALL", 1, "notes"),
    "19_scanner_parameters": msg(19, 1, "<params/>"),
    "20_scanner_0": scanner(0),
    "20_scanner_2": scanner(2),
    "21_option_13": msg(21, 1, 6, 13, 0.25, 0.5, 3.75, 0.125),
    "21_option_10": msg(21, 1, 6, 10, -0.5, 1.2),
    "45_tick_generic": msg(45, 1, 6, 49, 0.5),
    "46_tick_string": msg(46, 1, 6, 45, "1767225600"),
    "47_tick_efp": msg(47, 1, 6, 38, 12.5, "12.50", 101.125, 30, "20270315", 0.75, 1.25),
    "49_current_time": msg(49, 1, 1767225600),
    "50_realtime_bar": msg(50, 3, 90, 1767225605, 10.5, 11.5, 9.5, 10.25, 12000, 10.375, 42),
    "xx_unknown_ids": msg(48, 0, 60, "abc") + msg(9, 1, 7),
    "xx_numbers": msg(1, 6, " -5", "+4", "1e3", "0x10", "2147483648", "nan"),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "decoder")
    os.makedirs(out, exist_ok=True)
    for name, data in MESSAGES.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    everything = b"".join(MESSAGES.values())
    with open(os.path.join(out, "yy_all_messages"), "wb") as f:
        f.write(everything)
    with open(os.path.join(out, "yy_all_and_a_half"), "wb") as f:
        f.write(everything + MESSAGES["05_open_order"][:200])


if __name__ == "__main__":
    main()
