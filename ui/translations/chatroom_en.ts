<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- SPDX-License-Identifier: MIT -->
<!-- The windows' own texts in English, for a desktop whose language is English.
     The sources are the Chinese the program is written in; texts that travel
     on the wire are never here. -->
<TS version="2.1" language="en_US" sourcelanguage="zh_TW">
<context>
    <name>chat::MemberWatch</name>
    <message>
        <source>%1 進入聊天室</source>
        <translation>%1 joined the room</translation>
    </message>
    <message>
        <source>%1 人進入聊天室</source>
        <translation>%1 people joined the room</translation>
    </message>
    <message>
        <source>%1 離開聊天室</source>
        <translation>%1 left the room</translation>
    </message>
    <message>
        <source>%1 人離開聊天室</source>
        <translation>%1 people left the room</translation>
    </message>
    <message>
        <source>顯示進入與離開</source>
        <translation>Show joins and leaves</translation>
    </message>
</context>
<context>
    <name>chat::RoomTray</name>
    <message>
        <source>關閉時縮到系統匣</source>
        <translation>Close to the system tray</translation>
    </message>
    <message>
        <source>這個桌面沒有系統匣</source>
        <translation>This desktop has no system tray</translation>
    </message>
    <message>
        <source>顯示聊天室</source>
        <translation>Show the chat room</translation>
    </message>
    <message>
        <source>結束</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>%1 行未讀</source>
        <translation>%1 unread lines</translation>
    </message>
</context>
</TS>
