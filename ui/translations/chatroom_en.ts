<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- SPDX-License-Identifier: MIT -->
<!-- The windows' own texts in English, for a desktop whose language is English.
     The sources are the Chinese the program is written in; texts that travel
     on the wire are never here. -->
<TS version="2.1" language="en_US" sourcelanguage="zh_TW">
<context>
    <name>chat::Boxes</name>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>chat::ClientSession</name>
    <message>
        <source>%1 秒</source>
        <translation>%1 s</translation>
    </message>
    <message>
        <source>%1 分 %2 秒</source>
        <translation>%1 min %2 s</translation>
    </message>
    <message>
        <source>%1 小時 %2 分</source>
        <translation>%1 h %2 min</translation>
    </message>
    <message>
        <source>主機已關閉連線</source>
        <translation>the host closed the connection</translation>
    </message>
    <message>
        <source>連線被拒</source>
        <translation>connection refused</translation>
    </message>
    <message>
        <source>找不到主機</source>
        <translation>host unreachable</translation>
    </message>
    <message>
        <source>連線逾時</source>
        <translation>connection timed out</translation>
    </message>
    <message>
        <source>連線被主機重設</source>
        <translation>connection reset by the host</translation>
    </message>
    <message>
        <source>送不出去的資料太多</source>
        <translation>too much data could not be sent</translation>
    </message>
    <message>
        <source>網路錯誤（錯誤碼 %1）</source>
        <translation>network error (code %1)</translation>
    </message>
    <message>
        <source>連線中… %1</source>
        <translation>Connecting… %1</translation>
    </message>
    <message>
        <source>連線中斷：%1；第 %2 次重新連線中…</source>
        <translation>Connection lost: %1; reconnecting, try %2…</translation>
    </message>
    <message>
        <source>已重新連線到 %1，中斷 %2</source>
        <translation>Reconnected to %1 after %2</translation>
    </message>
    <message>
        <source>已連線到 %1</source>
        <translation>Connected to %1</translation>
    </message>
    <message>
        <source>連線中斷：%1</source>
        <translation>Connection lost: %1</translation>
    </message>
    <message>
        <source>連線失敗：%1</source>
        <translation>Could not connect: %1</translation>
    </message>
    <message>
        <source>連線中斷：%1；%2 秒後重新連線</source>
        <translation>Connection lost: %1; reconnecting in %2 s</translation>
    </message>
    <message>
        <source>連線中斷：%1；重新連線失敗 %2 次（%3），%4 秒後再試</source>
        <translation>Connection lost: %1; failed attempts: %2 (%3), next in %4 s</translation>
    </message>
    <message>
        <source>查詢主機 %1…</source>
        <translation>Looking up %1…</translation>
    </message>
    <message>
        <source>找不到主機 %1</source>
        <translation>Host %1 not found</translation>
    </message>
    <message>
        <source>找不到主機 %1（%2）</source>
        <translation>Host %1 not found (%2)</translation>
    </message>
    <message>
        <source>尚未連線，訊息沒有送出（輸入的文字保留著）</source>
        <translation>Not connected: the message was not sent (the text is kept)</translation>
    </message>
    <message>
        <source>訊息太長，沒有送出（輸入的文字保留著）：一行編碼後有 %1 位元組，主機最多收 %2 位元組（Big5 沒有的字元，如表情符號，每個佔 6 到 10 位元組）</source>
        <translation>Message too long: it was not sent (the text is kept). A line is %1 bytes once encoded; the host takes at most %2 (a character Big5 lacks, such as an emoji, takes 6 to 10 bytes)</translation>
    </message>
    <message>
        <source>你中斷了連線</source>
        <translation>you disconnected</translation>
    </message>
    <message>
        <source>已中斷與 %1 的連線</source>
        <translation>Disconnected from %1</translation>
    </message>
    <message>
        <source>已停止自動重新連線</source>
        <translation>Stopped reconnecting</translation>
    </message>
    <message>
        <source>重新連線中… %1</source>
        <translation>Reconnecting… %1</translation>
    </message>
    <message>
        <source>重新連線失敗 %1 次（%2），%3 秒後再試</source>
        <translation>Reconnecting failed, attempts: %1 (%2); next in %3 s</translation>
    </message>
    <message>
        <source>聊天室已重新開啟，已連線到 %1</source>
        <translation>The room is open again; connected to %1</translation>
    </message>
    <message>
        <source>站長已關閉聊天室；聊天室重新開啟時會自動連線</source>
        <translation>The host closed the room; you will be connected again when it reopens</translation>
    </message>
</context>
<context>
    <name>chat::DailyLog</name>
    <message>
        <source>無法建立資料夾 %1</source>
        <translation>Cannot create the folder %1</translation>
    </message>
</context>
<context>
    <name>chat::MemberRowDelegate</name>
    <message>
        <source>這位成員的程式不能收私訊</source>
        <translation>This member’s program cannot receive private messages</translation>
    </message>
</context>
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
    <message>
        <source>、</source>
        <translation>, </translation>
    </message>
    <message>
        <source>中斷期間：%1</source>
        <translation>While disconnected: %1</translation>
    </message>
    <message>
        <source>；</source>
        <translation>; </translation>
    </message>
</context>
<context>
    <name>chat::PrivateChat</name>
    <message>
        <source>送出</source>
        <translation>Send</translation>
    </message>
    <message>
        <source>與 %1 的私訊</source>
        <translation>Private messages with %1</translation>
    </message>
    <message>
        <source>私訊給 %1</source>
        <translation>Private message to %1</translation>
    </message>
    <message>
        <source>私訊只有你和 %1 看得到，但它經由站長的電腦轉送：那台電腦看得到內容，並非端對端加密。</source>
        <translation>Only you and %1 see private messages, but the host’s computer relays them: that computer can read them; they are not end-to-end encrypted.</translation>
    </message>
    <message>
        <source>%1說: %2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>＊ %1</source>
        <translation>* %1</translation>
    </message>
    <message>
        <source>私訊：%1</source>
        <translation>Private: %1</translation>
    </message>
    <message>
        <source>(%1) %2</source>
        <translation>(%1) %2</translation>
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
        <source>%1 則新訊息</source>
        <translation>New messages: %1</translation>
    </message>
</context>
<context>
    <name>chat::TForm1</name>
    <message>
        <source>沒有 IPv4 位址</source>
        <translation>no IPv4 address</translation>
    </message>
    <message>
        <source>站上列表</source>
        <translation>Online</translation>
    </message>
    <message>
        <source>離開聊天室</source>
        <translation>Leave</translation>
    </message>
    <message>
        <source>立即重新連線</source>
        <translation>Reconnect now</translation>
    </message>
    <message>
        <source>停止自動重新連線</source>
        <translation>Stop reconnecting</translation>
    </message>
    <message>
        <source>複製</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>全選</source>
        <translation>Select all</translation>
    </message>
    <message>
        <source>儲存對話紀錄…</source>
        <translation>Save the log…</translation>
    </message>
    <message>
        <source>清除</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>桌面通知</source>
        <translation>Desktop notifications</translation>
    </message>
    <message>
        <source>每天自動記錄到檔案</source>
        <translation>Write the log to a file a day</translation>
    </message>
    <message>
        <source>尋找…</source>
        <translation>Find…</translation>
    </message>
    <message>
        <source>複製位址</source>
        <translation>Copy address</translation>
    </message>
    <message>
        <source>上一個 (Shift+Enter)</source>
        <translation>Previous (Shift+Enter)</translation>
    </message>
    <message>
        <source>下一個 (Enter)</source>
        <translation>Next (Enter)</translation>
    </message>
    <message>
        <source>關閉 (Esc)</source>
        <translation>Close (Esc)</translation>
    </message>
    <message>
        <source>儲存對話紀錄</source>
        <translation>Save the log</translation>
    </message>
    <message>
        <source>文字檔 (*.txt);;所有檔案 (*)</source>
        <translation>Text files (*.txt);;All files (*)</translation>
    </message>
    <message>
        <source>連線</source>
        <translation>Connection</translation>
    </message>
    <message>
        <source>中斷連線</source>
        <translation>Disconnect</translation>
    </message>
    <message>
        <source>複製主機位址</source>
        <translation>Copy the host&apos;s address</translation>
    </message>
    <message>
        <source>站長（你自己）</source>
        <translation>Host (you)</translation>
    </message>
    <message>
        <source>關閉聊天室？%1 位成員將中斷連線。</source>
        <translation>Close the chat room? Members who will be disconnected: %1.</translation>
    </message>
    <message>
        <source>關閉聊天室</source>
        <translation>Close the room</translation>
    </message>
    <message>
        <source>每一行都寫進 %1 下當天的檔案</source>
        <translation>Every line goes to the day&apos;s file in %1</translation>
    </message>
    <message>
        <source>每日記錄寫到 %1</source>
        <translation>The daily log is written to %1</translation>
    </message>
    <message>
        <source>聊天室-%1.txt</source>
        <translation>chatroom-%1.txt</translation>
    </message>
    <message>
        <source>無法儲存對話紀錄到 %1：%2</source>
        <translation>Cannot save the log to %1: %2</translation>
    </message>
    <message>
        <source>無法寫入每日記錄 %1：%2</source>
        <translation>Cannot write the daily log %1: %2</translation>
    </message>
    <message>
        <source>尋找</source>
        <translation>Find</translation>
    </message>
    <message>
        <source>找不到</source>
        <translation>Not found</translation>
    </message>
    <message>
        <source>聊天室</source>
        <translation>Chat room</translation>
    </message>
    <message>
        <source>連線中…</source>
        <translation>connecting…</translation>
    </message>
    <message>
        <source>已連線</source>
        <translation>connected</translation>
    </message>
    <message>
        <source>已中斷</source>
        <translation>disconnected</translation>
    </message>
    <message>
        <source>聊天室連線中斷</source>
        <translation>Chat room connection lost</translation>
    </message>
    <message>
        <source>Server端</source>
        <translation>Server</translation>
    </message>
    <message>
        <source>Client端</source>
        <translation>Client</translation>
    </message>
    <message>
        <source>站上列表 (%1)</source>
        <translation>Online (%1)</translation>
    </message>
    <message>
        <source>清除聊天室紀錄…</source>
        <translation>Clear the Room's History…</translation>
    </message>
    <message>
        <source>刪除主機保存的訊息：之後加入或重新連線的成員不會再看到它們</source>
        <translation>Delete the messages the host keeps: members who join or reconnect later will not see them</translation>
    </message>
    <message>
        <source>站長</source>
        <translation>Host</translation>
    </message>
    <message>
        <source>要清除這個聊天室保存的所有訊息嗎？
之後加入或重新連線的成員不會再看到它們；已經顯示的對話不受影響。</source>
        <translation>Clear every message this room keeps?
Members who join or reconnect later will not see them; what the windows already show stays.</translation>
    </message>
    <message>
        <source>已清除聊天室紀錄</source>
        <translation>The room's history was cleared</translation>
    </message>
    <message>
        <source>主機已不再保存 %1 則較早的訊息</source>
        <translation>Earlier messages the host no longer keeps: %1</translation>
    </message>
    <message>
        <source>──── 以上為先前的訊息 ────</source>
        <translation>──── Earlier messages above ────</translation>
    </message>
    <message>
        <source>中斷連線、複製主機位址、重新連線 (F10)</source>
        <translation>Disconnect, copy the host&apos;s address, reconnect (F10)</translation>
    </message>
    <message>
        <source>輸入訊息</source>
        <translation>Message</translation>
    </message>
    <message>
        <source>按 Enter 送出</source>
        <translation>Press Enter to send</translation>
    </message>
    <message>
        <source>%1，%2</source>
        <translation>%1, %2</translation>
    </message>
    <message>
        <source>%1（站長）</source>
        <translation>%1 (host)</translation>
    </message>
    <message>
        <source>上一個</source>
        <translation>Previous</translation>
    </message>
    <message>
        <source>下一個</source>
        <translation>Next</translation>
    </message>
    <message>
        <source>關閉尋找列</source>
        <translation>Close the find bar</translation>
    </message>
    <message>
        <source>聊天紀錄</source>
        <translation>Chat log</translation>
    </message>
    <message>
        <source>聊天室已關閉</source>
        <translation>Chat room closed</translation>
    </message>
    <message>
        <source>站長已關閉聊天室</source>
        <translation>the host closed the room</translation>
    </message>
    <message>
        <source>私訊…</source>
        <translation>Private message…</translation>
    </message>
    <message>
        <source>%1 不在聊天室裡，訊息沒有送出（輸入的文字保留著）</source>
        <translation>%1 is not in the room; the message was not sent (the text is kept)</translation>
    </message>
    <message>
        <source>%1說: %2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>尚未連線，訊息沒有送出（輸入的文字保留著）</source>
        <translation>Not connected; the message was not sent (the text is kept)</translation>
    </message>
    <message>
        <source>%1 的程式不能收私訊，訊息沒有送出</source>
        <translation>%1’s program cannot receive private messages; the message was not sent</translation>
    </message>
    <message>
        <source>訊息太長，沒有送出（輸入的文字保留著）</source>
        <translation>The message is too long and was not sent (the text is kept)</translation>
    </message>
    <message>
        <source>［與 %1 的私訊］%2</source>
        <translation>[private with %1] %2</translation>
    </message>
    <message>
        <source>%1 已離開聊天室</source>
        <translation>%1 has left the room</translation>
    </message>
    <message>
        <source>%1 回到聊天室了</source>
        <translation>%1 is back in the room</translation>
    </message>
    <message>
        <source>%1（私訊）</source>
        <translation>%1 (private)</translation>
    </message>
    <message>
        <source>對方</source>
        <translation>The other member</translation>
    </message>
    <message>
        <source>%1 已不在聊天室，訊息沒有送到</source>
        <translation>%1 is no longer in the room; the message was not delivered</translation>
    </message>
    <message>
        <source>%1 的程式不能收私訊，訊息沒有送到</source>
        <translation>%1’s program cannot receive private messages; the message was not delivered</translation>
    </message>
    <message>
        <source>訊息太長，主機沒有轉送</source>
        <translation>The message is too long; the host did not relay it</translation>
    </message>
</context>
<context>
    <name>chat::TForm2</name>
    <message>
        <source>（%1 人）</source>
        <translation> (%1 people)</translation>
    </message>
    <message>
        <source>設定網路存取模式</source>
        <translation>Network mode</translation>
    </message>
    <message>
        <source>Client端</source>
        <translation>Client</translation>
    </message>
    <message>
        <source>Server端</source>
        <translation>Server</translation>
    </message>
    <message>
        <source>IP位址</source>
        <translation>Host</translation>
    </message>
    <message>
        <source>稱呼</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>連線</source>
        <translation>Connect</translation>
    </message>
    <message>
        <source>結束</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>在區域網路上公告</source>
        <translation>Announce on the LAN</translation>
    </message>
    <message>
        <source>連線設定</source>
        <translation>Connection</translation>
    </message>
    <message>
        <source>讓區域網路上的其他人在「IP位址」的清單中看到這個聊天室</source>
        <translation>Let others on the LAN see this room in the list of hosts</translation>
    </message>
    <message>
        <source>區域網路上的聊天室 (Alt+↓)</source>
        <translation>Rooms on the LAN (Alt+↓)</translation>
    </message>
    <message>
        <source>以 --no-announce 啟動：這次不在區域網路上公告</source>
        <translation>Started with --no-announce: not announced on the LAN this time</translation>
    </message>
    <message>
        <source>找不到聊天室</source>
        <translation>No rooms found</translation>
    </message>
    <message>
        <source>聽候</source>
        <translation>Listen</translation>
    </message>
    <message>
        <source>區域網路上的聊天室</source>
        <translation>Rooms on the LAN</translation>
    </message>
</context>
</TS>
