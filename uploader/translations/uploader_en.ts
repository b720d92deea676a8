<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>CAboutDlg</name>
    <message>
        <source>关于 uploader</source>
        <translation>About uploader</translation>
    </message>
    <message>
        <source>uploader，1.0 版</source>
        <translation>uploader, version 1.0</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>CUploadListCtrl</name>
    <message>
        <source>上传任务列表</source>
        <translation>Upload job list</translation>
    </message>
    <message>
        <source>每行一个上传任务：文件名、大小、上传进度或结果、上传速度</source>
        <translation>One upload job per row: file name, size, upload progress or outcome, upload speed</translation>
    </message>
    <message>
        <source>显示路径列</source>
        <translation>Show the Path Column</translation>
    </message>
    <message>
        <source>恢复默认列宽</source>
        <translation>Restore Default Column Widths</translation>
    </message>
</context>
<context>
    <name>CUploaderDialog</name>
    <message>
        <source>有文件正在上传，确定要退出吗?</source>
        <translation>A file is being uploaded. Are you sure you want to quit?</translation>
    </message>
    <message>
        <source>继续上传</source>
        <translation>Keep Uploading</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>txt文件 (*.txt)</source>
        <translation>Text files (*.txt)</translation>
    </message>
    <message>
        <source>Quilloncloud 视频上传</source>
        <translation>Quilloncloud Uploader</translation>
    </message>
    <message>
        <source>正在添加文件 %v/%m</source>
        <translation>Adding files %v/%m</translation>
    </message>
    <message>
        <source>添加目录</source>
        <translation>Add Folder</translation>
    </message>
    <message>
        <source>把一个目录中的文件加入上传任务列表</source>
        <translation>Add the files of a folder to the upload job list</translation>
    </message>
    <message>
        <source>添加文件</source>
        <translation>Add Files</translation>
    </message>
    <message>
        <source>把一个文件加入上传任务列表</source>
        <translation>Add files to the upload job list</translation>
    </message>
    <message>
        <source>用户信息</source>
        <translation>Account</translation>
    </message>
    <message>
        <source>填写 Access Key、Secret Key 和文件属性</source>
        <translation>Enter the Access Key, the Secret Key and the file settings</translation>
    </message>
    <message>
        <source>最小化</source>
        <translation>Minimize</translation>
    </message>
    <message>
        <source>把窗口最小化</source>
        <translation>Minimize the window</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>关闭上传工具</source>
        <translation>Close the uploader</translation>
    </message>
    <message>
        <source>停止上传</source>
        <translation>Stop Upload</translation>
    </message>
    <message>
        <source>停止正在进行的上传</source>
        <translation>Stop the upload in progress</translation>
    </message>
    <message>
        <source>开始上传</source>
        <translation>Start Upload</translation>
    </message>
    <message>
        <source>依次上传列表中等待的文件</source>
        <translation>Upload the waiting files of the list one after another</translation>
    </message>
    <message>
        <source>关于 uploader(&amp;A)...</source>
        <translation>&amp;About uploader...</translation>
    </message>
    <message numerus="yes">
        <source>%n个上传任务</source>
        <translation>
            <numerusform>%n upload job</numerusform>
            <numerusform>%n upload jobs</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n个上传成功</source>
        <translation>
            <numerusform>%n succeeded</numerusform>
            <numerusform>%n succeeded</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n个上传失败</source>
        <translation>
            <numerusform>%n failed</numerusform>
            <numerusform>%n failed</numerusform>
        </translation>
    </message>
    <message>
        <source>无法接收再次启动时转交的文件</source>
        <translation>Files handed over by another start of the uploader cannot be received</translation>
    </message>
    <message>
        <source>全选 (Ctrl+&amp;A)</source>
        <translation>Select &amp;All (Ctrl+A)</translation>
    </message>
    <message>
        <source>重置状态</source>
        <translation>Reset State</translation>
    </message>
    <message>
        <source>重新上传</source>
        <translation>Upload Again</translation>
    </message>
    <message>
        <source>暂停</source>
        <translation>Pause</translation>
    </message>
    <message>
        <source>继续</source>
        <translation>Resume</translation>
    </message>
    <message>
        <source>上移</source>
        <translation>Move Up</translation>
    </message>
    <message>
        <source>下移</source>
        <translation>Move Down</translation>
    </message>
    <message>
        <source>移到顶部</source>
        <translation>Move to Top</translation>
    </message>
    <message>
        <source>移到底部</source>
        <translation>Move to Bottom</translation>
    </message>
    <message>
        <source>复制链接</source>
        <translation>Copy Link</translation>
    </message>
    <message>
        <source>打开所在文件夹</source>
        <translation>Open Containing Folder</translation>
    </message>
    <message>
        <source>导出成功</source>
        <translation>Export Succeeded</translation>
    </message>
    <message>
        <source>导出全部</source>
        <translation>Export All</translation>
    </message>
    <message>
        <source>删除 (Ctrl+&amp;D)</source>
        <translation>&amp;Delete (Ctrl+D)</translation>
    </message>
    <message>
        <source>设置(&amp;S)...</source>
        <translation>&amp;Settings...</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>继续重试</source>
        <translation>Keep Trying</translation>
    </message>
    <message numerus="yes">
        <source>退出并丢失 %n 项更改</source>
        <translation>
            <numerusform>Quit and Lose %n Change</numerusform>
            <numerusform>Quit and Lose %n Changes</numerusform>
        </translation>
    </message>
    <message>
        <source>要把它移到一旁并新建任务列表吗？列表中现有的任务会保存到新的任务列表。</source>
        <translation>Move it aside and start a new job list? The jobs the list shows now are saved in the new job list.</translation>
    </message>
    <message>
        <source>移到一旁并新建任务列表…</source>
        <translation>Move aside and start a new job list…</translation>
    </message>
    <message>
        <source>详情…</source>
        <translation>Details…</translation>
    </message>
    <message numerus="yes">
        <source>任务列表有 %n 项更改尚未保存（%1），正在重试</source>
        <translation>
            <numerusform>%n change to the job list is not saved yet (%1); retrying</numerusform>
            <numerusform>%n changes to the job list are not saved yet (%1); retrying</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>任务列表有 %n 项更改无法保存（%1）</source>
        <translation>
            <numerusform>%n change to the job list cannot be saved (%1)</numerusform>
            <numerusform>%n changes to the job list cannot be saved (%1)</numerusform>
        </translation>
    </message>
    <message>
        <source>无法开始上传：任务列表无法保存上传结果。</source>
        <translation>Cannot start uploading: the job list cannot save the upload results.</translation>
    </message>
    <message>
        <source>无法阻止系统在上传时休眠，上传照常进行</source>
        <translation>Cannot keep the computer from sleeping during the upload; the upload goes on</translation>
    </message>
    <message>
        <source>自动上传目录不在了：%1，它回来后继续监视</source>
        <translation>The watched folder %1 is gone; it is watched again once it is back</translation>
    </message>
    <message>
        <source>列表中没有文件：请先添加要上传的文件或文件夹。</source>
        <translation>The list holds no files: add the files or folders to upload first.</translation>
    </message>
    <message>
        <source>没有等待上传的任务：列表中的任务都已上传成功、失败或已暂停。要再次上传失败的任务，请用“重新上传”或“重置状态”。</source>
        <translation>Nothing is waiting to upload: every job in the list has succeeded, failed or is paused. To upload a failed job again, use “Upload Again” or “Reset State”.</translation>
    </message>
    <message numerus="yes">
        <source>已复制 %n 个链接</source>
        <translation>
            <numerusform>Copied %n link</numerusform>
            <numerusform>Copied %n links</numerusform>
        </translation>
    </message>
    <message>
        <source>选中的任务中没有已上传成功的，没有复制链接</source>
        <translation>No selected job has been uploaded: no link was copied</translation>
    </message>
    <message>
        <source>查找(&amp;F)...</source>
        <translation>&amp;Find...</translation>
    </message>
    <message>
        <source>重试失败的任务</source>
        <translation>Retry Failed Jobs</translation>
    </message>
    <message>
        <source>移除已完成的任务</source>
        <translation>Remove Finished Jobs</translation>
    </message>
    <message>
        <source>网络按流量计费，上传已暂停；不再按流量计费时自动继续</source>
        <translation>The connection is metered: the upload is paused and goes on by itself once it is not</translation>
    </message>
</context>
<context>
    <name>CUserInfoDialog</name>
    <message>
        <source>用户信息设置</source>
        <translation>Account Settings</translation>
    </message>
    <message>
        <source>公有</source>
        <translation>Public</translation>
    </message>
    <message>
        <source>私有</source>
        <translation>Private</translation>
    </message>
    <message>
        <source>记住密钥</source>
        <translation>Remember keys</translation>
    </message>
    <message>
        <source>Access Key：</source>
        <translation>Access Key:</translation>
    </message>
    <message>
        <source>Secret Key：</source>
        <translation>Secret Key:</translation>
    </message>
    <message>
        <source>防重名干扰：</source>
        <translation>File key:</translation>
    </message>
    <message>
        <source>文件属性：</source>
        <translation>Access:</translation>
    </message>
    <message>
        <source>可不填</source>
        <translation>optional</translation>
    </message>
    <message>
        <source>回调URL：</source>
        <translation>Callback URL:</translation>
    </message>
    <message>
        <source>没有可用的密码库（Secret Service 或 KWallet），无法记住密钥</source>
        <translation>No password store (Secret Service or KWallet) is available, so the keys cannot be remembered</translation>
    </message>
    <message>
        <source>把 Access Key 和 Secret Key 保存在桌面的密码库（Secret Service 或 KWallet）中，下次启动时自动填入；取消勾选并确定即从密码库删除</source>
        <translation>Keep the Access Key and the Secret Key in the desktop&apos;s password store (Secret Service or KWallet) and fill them in at the next start; untick and confirm with OK to remove them from the store</translation>
    </message>
</context>
<context>
    <name>DesktopPresence</name>
    <message>
        <source>正在上传文件</source>
        <translation>Uploading files</translation>
    </message>
</context>
<context>
    <name>FindBar</name>
    <message>
        <source>查找:</source>
        <translation>Find:</translation>
    </message>
    <message>
        <source>文件名或路径中的文字</source>
        <translation>Text in the file name or path</translation>
    </message>
    <message>
        <source>查找任务</source>
        <translation>Find jobs</translation>
    </message>
    <message>
        <source>只显示文件名或路径中含有这些文字的任务</source>
        <translation>Shows only the jobs whose file name or path holds this text</translation>
    </message>
    <message>
        <source>按状态显示</source>
        <translation>Show by state</translation>
    </message>
    <message>
        <source>等待上传 (%1)</source>
        <translation>Waiting (%1)</translation>
    </message>
    <message>
        <source>正在上传 (%1)</source>
        <translation>Uploading (%1)</translation>
    </message>
    <message>
        <source>已暂停 (%1)</source>
        <translation>Paused (%1)</translation>
    </message>
    <message>
        <source>上传失败 (%1)</source>
        <translation>Failed (%1)</translation>
    </message>
    <message>
        <source>上传成功 (%1)</source>
        <translation>Uploaded (%1)</translation>
    </message>
    <message>
        <source>全部任务 (%1)</source>
        <translation>All jobs (%1)</translation>
    </message>
</context>
<context>
    <name>JobFormat</name>
    <message>
        <source>&lt;b&gt;速度:&lt;/b&gt; %1/S&lt;br&gt;&lt;b&gt;剩余时间:&lt;/b&gt; %2</source>
        <translation>&lt;b&gt;Speed:&lt;/b&gt; %1/s&lt;br&gt;&lt;b&gt;Time left:&lt;/b&gt; %2</translation>
    </message>
</context>
<context>
    <name>JobListCommands</name>
    <message numerus="yes">
        <source>有 %n 个文件未添加：任务列表现在无法保存新任务。</source>
        <translation>
            <numerusform>%n file was not added: the job list cannot store new jobs now.</numerusform>
            <numerusform>%n files were not added: the job list cannot store new jobs now.</numerusform>
        </translation>
    </message>
    <message>
        <source>无法添加“%1”：文件不存在、不可读或不是普通文件。</source>
        <translation>Cannot add &quot;%1&quot;: the file does not exist, cannot be read or is not a regular file.</translation>
    </message>
    <message numerus="yes">
        <source>有 %n 个文件无法添加：文件不存在、不可读或不是普通文件。</source>
        <translation>
            <numerusform>%n file cannot be added: it does not exist, cannot be read or is not a regular file.</numerusform>
            <numerusform>%n files cannot be added: they do not exist, cannot be read or are not regular files.</numerusform>
        </translation>
    </message>
    <message>
        <source>无法把 %1 移到一旁：%2</source>
        <translation>Cannot move %1 aside: %2</translation>
    </message>
    <message>
        <source>已把 %1 移到 %2，但无法新建任务列表。</source>
        <translation>%1 was moved to %2, but a new job list cannot be created.</translation>
    </message>
    <message numerus="yes">
        <source>已把无法使用的任务列表移到 %1（原样保留），并新建了任务列表，其中保存了列表中的 %n 个任务。</source>
        <translation>
            <numerusform>The unusable job list was moved to %1 (kept as it was), and a new job list was started holding the %n job of the list.</numerusform>
            <numerusform>The unusable job list was moved to %1 (kept as it was), and a new job list was started holding the %n jobs of the list.</numerusform>
        </translation>
    </message>
    <message>
        <source>您确定要删除所有选中的上传任务?</source>
        <translation>Are you sure you want to delete all selected upload jobs?</translation>
    </message>
    <message>
        <source>正在删除上传任务...</source>
        <translation>Deleting upload jobs...</translation>
    </message>
    <message>
        <source>您确定要重置所有选中的上传任务状态吗?</source>
        <translation>Are you sure you want to reset the state of all selected upload jobs?</translation>
    </message>
    <message>
        <source>正在重置上传任务...</source>
        <translation>Resetting upload jobs...</translation>
    </message>
    <message>
        <source>无法开始上传：任务列表无法保存上传结果。</source>
        <translation>Cannot start uploading: the job list cannot save the upload results.</translation>
    </message>
    <message>
        <source>无法导出：任务列表无法读取。</source>
        <translation>Cannot export: the job list cannot be read.</translation>
    </message>
    <message>
        <source>正在导出上传任务...</source>
        <translation>Exporting upload jobs...</translation>
    </message>
    <message numerus="yes">
        <source>已导出 %n 行到 %1</source>
        <translation>
            <numerusform>Exported %n line to %1</numerusform>
            <numerusform>Exported %n lines to %1</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>要从列表中移除 %n 个已上传成功的任务吗？</source>
        <translation>
            <numerusform>Remove %n uploaded job from the list?</numerusform>
            <numerusform>Remove %n uploaded jobs from the list?</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>KeyStore</name>
    <message>
        <source>Quilloncloud 视频上传：%1</source>
        <translation>Quilloncloud Uploader: %1</translation>
    </message>
</context>
<context>
    <name>RunNotifier</name>
    <message>
        <source>上传结束</source>
        <translation>Upload finished</translation>
    </message>
    <message numerus="yes">
        <source>%n个上传成功</source>
        <translation>
            <numerusform>%n uploaded</numerusform>
            <numerusform>%n uploaded</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n个上传失败</source>
        <translation>
            <numerusform>%n failed</numerusform>
            <numerusform>%n failed</numerusform>
        </translation>
    </message>
    <message>
        <source>Access Key 或 Secret Key 不对，请在“用户信息”中检查。</source>
        <translation>The Access Key or Secret Key is wrong: check them under Account.</translation>
    </message>
    <message>
        <source>文件在上传时被改动，请等它写完后重新上传。</source>
        <translation>The file changed while it was uploading: upload it again once it has been written.</translation>
    </message>
    <message>
        <source>“%1”上传失败</source>
        <translation>“%1” failed to upload</translation>
    </message>
    <message>
        <source>显示窗口</source>
        <translation>Show Window</translation>
    </message>
    <message>
        <source>%1，%2</source>
        <translation>%1, %2</translation>
    </message>
</context>
<context>
    <name>RunTally</name>
    <message>
        <source>已上传 %1 / %2，速度 %3，剩余时间 %4</source>
        <translation>Uploaded %1 of %2, speed %3, time left %4</translation>
    </message>
</context>
<context>
    <name>SessionInhibitor</name>
    <message>
        <source>没有 D-Bus 会话总线</source>
        <translation>no D-Bus session bus</translation>
    </message>
    <message>
        <source>桌面门户：%1；logind：没有 D-Bus 系统总线</source>
        <translation>desktop portal: %1; logind: no D-Bus system bus</translation>
    </message>
    <message>
        <source>桌面门户：%1；logind：%2</source>
        <translation>desktop portal: %1; logind: %2</translation>
    </message>
</context>
<context>
    <name>SettingsDialog</name>
    <message>
        <source>服务地址(&amp;U)：</source>
        <translation>Service &amp;URL:</translation>
    </message>
    <message>
        <source>服务地址</source>
        <translation>Service URL</translation>
    </message>
    <message>
        <source>http://主机:端口/upload 或 https://…</source>
        <translation>http://host:port/upload or https://…</translation>
    </message>
    <message>
        <source>每个文件的连接数(&amp;N)：</source>
        <translation>&amp;Connections per file:</translation>
    </message>
    <message>
        <source>每个文件的连接数</source>
        <translation>Connections per file</translation>
    </message>
    <message>
        <source>分块大小（字节）(&amp;K)：</source>
        <translation>Bloc&amp;k size (bytes):</translation>
    </message>
    <message>
        <source>分块大小（字节）</source>
        <translation>Block size (bytes)</translation>
    </message>
    <message>
        <source>%1 到 %2</source>
        <translation>%1 to %2</translation>
    </message>
    <message>
        <source>失败重试次数(&amp;R)：</source>
        <translation>&amp;Retries after a failure:</translation>
    </message>
    <message>
        <source>失败重试次数</source>
        <translation>Retries after a failure</translation>
    </message>
    <message>
        <source>0 到 %1，0 为不重试</source>
        <translation>0 to %1; 0 means no retries</translation>
    </message>
    <message>
        <source>代理(&amp;P)：</source>
        <translation>&amp;Proxy:</translation>
    </message>
    <message>
        <source>代理</source>
        <translation>Proxy</translation>
    </message>
    <message>
        <source>留空则按环境变量 https_proxy 等</source>
        <translation>Leave empty to follow https_proxy and the other environment variables</translation>
    </message>
    <message>
        <source>CA 证书文件(&amp;A)：</source>
        <translation>C&amp;A certificate file:</translation>
    </message>
    <message>
        <source>CA 证书文件</source>
        <translation>CA certificate file</translation>
    </message>
    <message>
        <source>留空则只信任系统的证书</source>
        <translation>Leave empty to trust only the system&apos;s certificates</translation>
    </message>
    <message>
        <source>上传限速（字节/秒）(&amp;L)：</source>
        <translation>Upload &amp;limit (bytes/s):</translation>
    </message>
    <message>
        <source>上传限速（字节/秒）</source>
        <translation>Upload limit (bytes/s)</translation>
    </message>
    <message>
        <source>请填写服务地址。</source>
        <translation>Please enter the service URL.</translation>
    </message>
    <message>
        <source>服务地址必须以 http:// 或 https:// 开头。</source>
        <translation>The service URL must begin with http:// or https://.</translation>
    </message>
    <message>
        <source>服务地址不是有效的网址：请检查主机名和端口。</source>
        <translation>The service URL is not a valid address: check the host name and the port.</translation>
    </message>
    <message>
        <source>代理地址无效：请填写 http://主机:端口 这样的地址（也可用 https、socks4、socks4a、socks5、socks5h）。</source>
        <translation>The proxy address is not valid: enter an address such as http://host:port (https, socks4, socks4a, socks5 and socks5h work too).</translation>
    </message>
    <message>
        <source>找不到 CA 证书文件。</source>
        <translation>The CA certificate file cannot be found.</translation>
    </message>
    <message>
        <source>CA 证书文件无法读取。</source>
        <translation>The CA certificate file cannot be read.</translation>
    </message>
    <message>
        <source>CA 证书文件里没有 PEM 格式的证书（-----BEGIN CERTIFICATE-----）。</source>
        <translation>The CA certificate file holds no certificate in PEM format (-----BEGIN CERTIFICATE-----).</translation>
    </message>
    <message>
        <source>分块大小必须是 %1 到 %2 之间的整数（字节）。</source>
        <translation>The block size must be a whole number of bytes from %1 to %2.</translation>
    </message>
    <message>
        <source>失败重试次数必须是 0 到 %1 之间的整数。</source>
        <translation>The retries after a failure must be a whole number from 0 to %1.</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>选择 CA 证书文件</source>
        <translation>Choose the CA Certificate File</translation>
    </message>
    <message>
        <source>PEM 证书 (*.pem *.crt *.cer);;所有文件 (*)</source>
        <translation>PEM certificates (*.pem *.crt *.cer);;All files (*)</translation>
    </message>
    <message>
        <source>设置文件：（未知）</source>
        <translation>Settings file: (unknown)</translation>
    </message>
    <message>
        <source>设置文件：%1</source>
        <translation>Settings file: %1</translation>
    </message>
    <message>
        <source>浏览(&amp;B)...</source>
        <translation>&amp;Browse...</translation>
    </message>
    <message>
        <source>保存后，新的设置从下一个上传任务起生效，无需重新启动；上传限速也立即用于正在上传的任务。</source>
        <translation>Once saved, the new settings apply from the next upload job on, without a restart; the upload limit also applies at once to the job uploading.</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>无法保存设置：%1</source>
        <translation>Cannot save the settings: %1</translation>
    </message>
    <message>
        <source>1 到 %1，或 auto（按链路自动增减）</source>
        <translation>1 to %1, or auto (adjusted to the link)</translation>
    </message>
    <message>
        <source>每个文件的连接数必须是 %1 到 %2 之间的整数，或 auto。</source>
        <translation>The connections per file must be a whole number from %1 to %2, or auto.</translation>
    </message>
    <message>
        <source>无人值守的上传</source>
        <translation>Unattended uploads</translation>
    </message>
    <message>
        <source>上传时阻止系统休眠(&amp;W)</source>
        <translation>Keep the computer a&amp;wake while uploading</translation>
    </message>
    <message>
        <source>上传结束或需要处理时发送桌面通知(&amp;T)</source>
        <translation>Send a desktop no&amp;tification when a run ends or needs me</translation>
    </message>
    <message>
        <source>在任务栏和程序坞上显示上传进度(&amp;D)</source>
        <translation>Show the progress on the task bar and &amp;dock</translation>
    </message>
    <message>
        <source>在系统托盘中显示图标(&amp;Y)</source>
        <translation>Show an icon in the s&amp;ystem tray</translation>
    </message>
    <message>
        <source>自动上传目录</source>
        <translation>Watched folders</translation>
    </message>
    <message>
        <source>添加目录(&amp;F)...</source>
        <translation>Add &amp;Folder...</translation>
    </message>
    <message>
        <source>移除(&amp;M)</source>
        <translation>Re&amp;move</translation>
    </message>
    <message>
        <source>有新文件时自动开始上传(&amp;O)</source>
        <translation>Start uploading new files aut&amp;omatically</translation>
    </message>
    <message>
        <source>0 为不限速；K、KB、KiB 为 1024，M、MB、MiB 为 1024×1024，如 512K、5 MB</source>
        <translation>0 for no limit; K, KB, KiB mean 1024, M, MB, MiB 1024×1024, e.g. 512K, 5 MB</translation>
    </message>
    <message>
        <source>上传限速格式不对：请填写最多 12 位数字，可带单位 K、KB、KiB 或 M、MB、MiB（均按 1024 计，如 512K、5 MB），0 为不限速。</source>
        <translation>The upload limit is not valid: enter up to 12 digits, optionally with a unit K, KB, KiB or M, MB, MiB (all powers of 1024, e.g. 512K, 5 MB); 0 means no limit.</translation>
    </message>
    <message>
        <source>使用按流量计费的网络时暂停上传(&amp;E)</source>
        <translation>Pause uploads on a m&amp;etered connection</translation>
    </message>
</context>
<context>
    <name>SteppedWork</name>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>StoreMessages</name>
    <message>
        <source>任务列表无法使用：%1 是一个文件夹，不是任务列表文件。可以把它移到一旁并新建任务列表（文件夹原样保留），或把它移走后重新启动。</source>
        <translation>The job list cannot be used: %1 is a folder, not a job list file. You can move it aside and start a new job list (the folder is kept as it is), or move it away and start the uploader again.</translation>
    </message>
    <message>
        <source>任务列表文件已损坏：%1。它不会被改写，列表中只有读得出的任务。可以把它移到一旁并新建任务列表（原文件原样保留在旁边），或从备份恢复后重新启动。</source>
        <translation>The job list file is damaged: %1. It will not be written to, and the list shows only the jobs that could be read. You can move it aside and start a new job list (the original is kept beside it as it is), or restore it from a backup and start the uploader again.</translation>
    </message>
    <message>
        <source>任务列表只能查看，不能添加任务或保存更改：%1 所在的位置只读。请让该文件夹可写，或用 --data-dir 指定一个可写的文件夹，然后重新启动。</source>
        <translation>The job list can only be viewed; jobs cannot be added and changes cannot be saved: %1 is on a read-only location. Make the folder writable, or choose a writable folder with --data-dir, then start the uploader again.</translation>
    </message>
    <message>
        <source>无法创建任务列表：%1 所在的位置只读。请让该文件夹可写，或用 --data-dir 指定一个可写的文件夹，然后重新启动。</source>
        <translation>The job list cannot be created: %1 is on a read-only location. Make the folder writable, or choose a writable folder with --data-dir, then start the uploader again.</translation>
    </message>
    <message>
        <source>磁盘已满，任务列表只能查看，不能添加任务或保存更改：%1。请腾出磁盘空间，然后重新启动上传工具。</source>
        <translation>The disk is full: the job list can only be viewed; jobs cannot be added and changes cannot be saved: %1. Free some disk space, then start the uploader again.</translation>
    </message>
    <message>
        <source>磁盘已满，无法创建任务列表：%1。请腾出磁盘空间，然后重新启动上传工具。</source>
        <translation>The disk is full: the job list cannot be created: %1. Free some disk space, then start the uploader again.</translation>
    </message>
    <message>
        <source>没有权限读写任务列表：%1。请检查该文件及其文件夹的权限，然后重新启动。</source>
        <translation>No permission to read and write the job list: %1. Check the permissions of the file and its folder, then start the uploader again.</translation>
    </message>
    <message>
        <source>无法打开任务列表：%1。请检查该文件夹是否存在、磁盘是否正常，然后重新启动。</source>
        <translation>The job list cannot be opened: %1. Check that the folder exists and the disk works, then start the uploader again.</translation>
    </message>
    <message>
        <source>data.db 被占用或无法写入</source>
        <translation>data.db is busy or cannot be written</translation>
    </message>
    <message>
        <source>磁盘已满</source>
        <translation>the disk is full</translation>
    </message>
    <message>
        <source>data.db 所在的位置只读</source>
        <translation>data.db is on a read-only location</translation>
    </message>
    <message>
        <source>没有写入 data.db 的权限</source>
        <translation>no permission to write data.db</translation>
    </message>
    <message>
        <source>data.db 已损坏</source>
        <translation>data.db is damaged</translation>
    </message>
    <message>
        <source>data.db 无法写入</source>
        <translation>data.db cannot be written</translation>
    </message>
    <message numerus="yes">
        <source>任务列表有 %n 项更改无法保存（%1），其中可能有上传结果和链接。现在退出，这些更改将丢失。</source>
        <translation>
            <numerusform>%n change to the job list cannot be saved (%1); it may hold an upload result and its link. Quitting now loses it.</numerusform>
            <numerusform>%n changes to the job list cannot be saved (%1); they may hold upload results and their links. Quitting now loses them.</numerusform>
        </translation>
    </message>
    <message>
        <source>读取任务列表时出错（%1）</source>
        <translation>the job list could not be read (%1)</translation>
    </message>
    <message>
        <source>所选的文件夹不存在</source>
        <translation>the chosen folder does not exist</translation>
    </message>
    <message>
        <source>没有写入该位置的权限</source>
        <translation>no permission to write there</translation>
    </message>
    <message>
        <source>该位置只读</source>
        <translation>the location is read-only</translation>
    </message>
    <message>
        <source>所选的是一个文件夹</source>
        <translation>the chosen name is a folder</translation>
    </message>
    <message>
        <source>导出失败：%1。没有留下不完整的文件。
%2</source>
        <translation>Export failed: %1. No partial file was left.
%2</translation>
    </message>
</context>
<context>
    <name>TrayItem</name>
    <message>
        <source>显示窗口</source>
        <translation>Show Window</translation>
    </message>
    <message>
        <source>开始上传</source>
        <translation>Start Upload</translation>
    </message>
    <message>
        <source>停止上传</source>
        <translation>Stop Upload</translation>
    </message>
</context>
<context>
    <name>UploadCellDelegate</name>
    <message>
        <source>已暂停</source>
        <translation>Paused</translation>
    </message>
    <message>
        <source>已停止</source>
        <translation>Stopped</translation>
    </message>
    <message>
        <source>上传完成</source>
        <translation>Uploaded</translation>
    </message>
    <message>
        <source>上传失败: %1</source>
        <translation>Failed: %1</translation>
    </message>
    <message>
        <source>文件不可读</source>
        <translation>File unreadable</translation>
    </message>
    <message>
        <source>等待上传</source>
        <translation>Waiting</translation>
    </message>
</context>
<context>
    <name>UploadListModel</name>
    <message>
        <source>文件不存在、不可读或不是普通文件，可删除此任务</source>
        <translation>The file does not exist, cannot be read or is not a regular file; this job can be deleted</translation>
    </message>
    <message>
        <source>请在“用户信息设置”中检查 Access Key 和 Secret Key 是否正确，然后重新上传</source>
        <translation>Check the Access Key and the Secret Key under &quot;Account Settings&quot;, then upload again</translation>
    </message>
    <message>
        <source>请求时间已过期：请校准本机的日期、时间和时区，然后重新上传</source>
        <translation>The request has expired: set this computer&apos;s date, time and time zone correctly, then upload again</translation>
    </message>
    <message>
        <source>请检查网络连接、代理设置和服务器证书（见上方原因），然后重新上传</source>
        <translation>Check the network connection, the proxy settings and the server&apos;s certificate (see the reason above), then upload again</translation>
    </message>
    <message>
        <source>文件在上传过程中被修改：请等文件写完后重新上传</source>
        <translation>The file changed while it was being uploaded: wait until it is completely written, then upload it again</translation>
    </message>
    <message>
        <source>文件为空（0 字节），无法上传：可删除此任务</source>
        <translation>The file is empty (0 bytes) and cannot be uploaded; this job can be deleted</translation>
    </message>
    <message>
        <source>该路径不是普通文件（如目录或设备）：可删除此任务，改为添加其中的文件</source>
        <translation>The path is not a regular file (a folder or a device, for example): delete this job and add the files inside instead</translation>
    </message>
    <message>
        <source>文件不存在或无法访问：请检查文件是否被移动、删除或改名，所在磁盘是否已连接，然后重新上传</source>
        <translation>The file does not exist or cannot be accessed: check whether it was moved, deleted or renamed and whether its disk is connected, then upload again</translation>
    </message>
    <message>
        <source>文件不存在、不可读、不是普通文件或为空：请检查文件后重新上传</source>
        <translation>The file does not exist, cannot be read, is not a regular file or is empty: check the file, then upload again</translation>
    </message>
    <message>
        <source>文件名</source>
        <translation>File Name</translation>
    </message>
    <message>
        <source>大小</source>
        <translation>Size</translation>
    </message>
    <message>
        <source>进度</source>
        <translation>Progress</translation>
    </message>
    <message>
        <source>速度(KB/S)</source>
        <translation>Speed (KB/s)</translation>
    </message>
    <message>
        <source>&lt;b&gt;文件:&lt;/b&gt; %1</source>
        <translation>&lt;b&gt;File:&lt;/b&gt; %1</translation>
    </message>
    <message>
        <source>&lt;br&gt;等待重试 %1/%2，%3 秒后</source>
        <translation>&lt;br&gt;Waiting to retry %1/%2, in %3 s</translation>
    </message>
    <message>
        <source>&lt;b&gt;错误码:&lt;/b&gt; %1&lt;br&gt;&lt;b&gt;错误信息:&lt;/b&gt; %2</source>
        <translation>&lt;b&gt;Error code:&lt;/b&gt; %1&lt;br&gt;&lt;b&gt;Error message:&lt;/b&gt; %2</translation>
    </message>
    <message>
        <source>&lt;br&gt;&lt;b&gt;原因:&lt;/b&gt; %1</source>
        <translation>&lt;br&gt;&lt;b&gt;Reason:&lt;/b&gt; %1</translation>
    </message>
    <message>
        <source>&lt;br&gt;&lt;b&gt;处理:&lt;/b&gt; %1</source>
        <translation>&lt;br&gt;&lt;b&gt;What to do:&lt;/b&gt; %1</translation>
    </message>
    <message>
        <source>&lt;b&gt;速度:&lt;/b&gt; %1/S</source>
        <translation>&lt;b&gt;Speed:&lt;/b&gt; %1/s</translation>
    </message>
    <message>
        <source>&lt;br&gt;&lt;b&gt;上传限速:&lt;/b&gt; %1</source>
        <translation>&lt;br&gt;&lt;b&gt;Upload limit:&lt;/b&gt; %1</translation>
    </message>
    <message>
        <source>文件在开始上传后被修改过，或另一个同名同大小的文件已用同一防重名干扰文本上传，服务器上已有的是那次上传的内容：请在“用户信息设置”中更换防重名干扰文本（或清空它）后重新上传</source>
        <translation>The file was changed after its upload began, or another file of the same name and size was uploaded under the same File key, and the service holds that upload: change the File key under &quot;Account Settings&quot; (or clear it), then upload again</translation>
    </message>
    <message>
        <source>重试 %1/%2</source>
        <translation>Retry %1/%2</translation>
    </message>
    <message>
        <source>等待网络</source>
        <translation>Waiting for the network</translation>
    </message>
    <message>
        <source>大小未知</source>
        <translation>Size unknown</translation>
    </message>
    <message>
        <source>未在上传</source>
        <translation>Not uploading</translation>
    </message>
    <message>
        <source>路径</source>
        <translation>Path</translation>
    </message>
</context>
<context>
    <name>UploadRun</name>
    <message>
        <source>上传引擎未能创建上传任务</source>
        <translation>The upload engine could not create the upload task</translation>
    </message>
</context>
</TS>
