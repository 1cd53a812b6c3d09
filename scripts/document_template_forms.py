"""The wording and layout of the built-in project document forms.

Each form is a function of the block helpers of make-document-templates (passed in as
`d`) returning the body's blocks in order.
"""


def cover(d, heading, date_label):
    """A title and the blank lines a reader fills in by hand on the first page."""
    b = [d.title(heading)]
    for label in ("项目名称", "项目编号", "承担部门", "项目经理", date_label):
        b.append(d.para(runs=[d.run(f"{label}："), d.run("　" * 16, underline=True)], center=True))
    return b + d.blank_lines(2)


def application(d):
    L, c = d.L, d.cell
    b = cover(d, "研发项目立项书", "编制日期")
    b.append(d.note("填写说明：带“一、”至“九、”编号的各部分标题请勿删改；在线生成时，"
                    "项目信息、阶段目标、预期成果、经费预算和人员表格将按项目资料自动填入。"))

    b.append(d.h1("一、项目信息表"))
    b.append(d.table([10, 8, 20, 8, 14, 12, 28], [
        [L("项目基本信息", vmerge="restart"), L("编码"), c(), L("名称"), c(span=3)],
        [c(vmerge="continue"), L("预算"), c(), L("周期"), c(span=3)],
        [L("项目承担单位", vmerge="restart"), L("名称"), c(span=3), L("信用代码"), c()],
        [c(vmerge="continue"), L("地址"), c(span=5)],
        [L("项目\n级别"), c(span=6)],
        [L("项目\n领域"), c(span=6)],
        [L("项目\n类型"), c(span=6)],
        [L("项目\n经理"), L("姓名"), c(span=2), L("电话"), c(span=2)],
        [L("实施目标和主要内容（500字内）", span=2), c(span=5, height_lines=4)],
        [L("预期"), c(span=6)],
    ]))

    b.append(d.h1("二、立项背景及意义"))
    b.append(d.h2("（一）国内外研究现状"))
    b.append(d.body("概述本领域的技术发展水平、主要研究单位及已有成果，说明尚待解决的关键问题。"))
    b.append(d.h2("（二）立项的必要性"))
    b.append(d.body("结合公司产品规划和市场需求，说明开展本项目的理由及预期带来的技术和经济价值。"))

    b.append(d.h1("三、研究内容及技术路线"))
    b.append(d.h2("（一）主要研究内容"))
    b.append(d.body("分条列出本项目拟开展的研究工作。"))
    b.append(d.h2("（二）技术路线"))
    b.append(d.body("说明采用的研究方法、试验方案和实施步骤，可附流程图。"))
    b.append(d.h2("（三）创新点"))
    b.append(d.body("与现有技术相比，本项目在原理、结构、工艺或材料方面的新颖之处。"))

    b.append(d.h1("四、主要任务及研究目标"))
    b.append(d.table([8, 16, 16, 60], [[L("序号"), L("开始时间"), L("结束时间"), L("阶段目标")]]
                     + d.empty_rows(3, 4), header=True))

    b.append(d.h1("五、现有工作基础及条件保障"))
    b.append(d.body("简述已完成的前期工作、已具备的研发场地、仪器设备和人员条件。"))

    b.append(d.h1("六、预期成果及考核指标"))
    b.append(d.body("列出项目完成时应达到的功能目标、技术指标及其考核方式。"))

    b.append(d.h1("七、经费预算"))
    b.append(d.note("单位：万元"))
    b.append(d.table([8, 46, 24, 22], [[L("序号"), L("预算科目名称"), L("总经费（万元）"), L("备注")]]
                     + d.empty_rows(3, 4), header=True))

    b.append(d.h1("八、项目经理及主要参加人员"))
    b.append(d.table([12, 7, 18, 16, 13, 19, 15],
                     [[L("姓名"), L("性别"), L("工作单位"), L("职务/职称"), L("从事专业"), L("项目职责分工"),
                       L("计划工时（人月）")]] + d.empty_rows(3, 7), header=True))

    b.append(d.h1("九、审批意见"))
    b.append(d.table([20, 80], [
        [L("研发部门意见"), c(height_lines=3)],
        [L("财务部门意见"), c(height_lines=3)],
        [L("公司审批意见"), c(height_lines=3)],
    ]))
    b += d.signature("审批人")
    return b


def trial_order(d):
    L, c = d.L, d.cell
    b = [d.title("试制作业单"), d.para(runs=[d.run("单号："), d.run("　" * 10, underline=True)], right=True)]
    b.append(d.table([15, 35, 15, 35], [
        [L("项目名称"), c(), L("项目编号"), c()],
        [L("产品名称"), c(), L("规格型号"), c()],
        [L("试制批次"), c(), L("试制数量"), c()],
        [L("执行标准"), c(span=3)],
        [L("下达日期"), c(), L("要求完成日期"), c()],
    ]))
    b.append(d.h2("材料清单"))
    b.append(d.table([8, 30, 24, 14, 24], [[L("序号"), L("材料名称"), L("规格/牌号"), L("数量"), L("备注")]]
                     + d.empty_rows(5, 5), header=True))
    b.append(d.h2("试制目的"))
    b.append(d.table([1], [[c(height_lines=4)]]))
    b.append(d.h2("工艺要求"))
    b.append(d.table([1], [[c(height_lines=6)]]))
    b += d.blank_lines(1)
    b += d.signature("下达人", "接收人")
    return b


def trial_record(d):
    L, c = d.L, d.cell
    b = [d.title("试制记录表")]
    b.append(d.h2("项目资料"))
    b.append(d.table([15, 35, 15, 35], [
        [L("项目名称"), c(), L("项目编号"), c()],
        [L("试制产品"), c(), L("试制日期"), c()],
        [L("试制地点"), c(), L("记录人"), c()],
    ]))
    b.append(d.h2("试制准备"))
    b.append(d.table([20, 80], [
        [L("参加人员"), c()],
        [L("设备及工装"), c()],
        [L("原材料"), c()],
        [L("环境条件"), c()],
    ]))
    b.append(d.h2("过程记录"))
    b.append(d.table([8, 18, 16, 26, 12, 20],
                     [[L("序号"), L("工序"), L("时间"), L("主要参数"), L("操作人"), L("照片")]]
                     + [[c(), c(), c(), c(), c(), c("（粘贴照片）", height_lines=4, center=True)] for _ in range(4)],
                     header=True))
    b.append(d.h2("试制结论"))
    b.append(d.table([1], [[c(height_lines=4)]]))
    b += d.signature("记录人", "审核人")
    return b


def stage_summary(d):
    L, c = d.L, d.cell
    b = [d.title("阶段性研发小结报告")]
    b.append(d.table([15, 35, 15, 35], [
        [L("项目名称"), c(), L("项目编号"), c()],
        [L("小结阶段"), c(), L("报告日期"), c()],
        [L("项目经理"), c(), L("编写人"), c()],
    ]))
    b.append(d.h1("一、本阶段研发目标"))
    b.append(d.body("写明立项书中为本阶段确定的任务和应达到的目标。"))
    b.append(d.h1("二、完成的工作及取得的成果"))
    b.append(d.body("按时间顺序说明本阶段开展的研究、设计、试制和测试工作及形成的成果。"))
    b.append(d.h1("三、试制及测试结果"))
    b.append(d.table([8, 30, 30, 32], [[L("序号"), L("测试项目"), L("指标要求"), L("测试结果")]]
                     + d.empty_rows(4, 4), header=True))
    b.append(d.h1("四、目标完成情况"))
    b.append(d.table([8, 40, 36, 16], [[L("序号"), L("阶段目标"), L("完成情况"), L("完成度")]]
                     + d.empty_rows(3, 4), header=True))
    b.append(d.h1("五、存在的问题及下一阶段计划"))
    b.append(d.body("分析尚未解决的问题及原因，提出下一阶段的工作安排。"))
    b += d.signature("项目经理")
    return b


def change_request(d):
    L, c = d.L, d.cell
    box = "□"
    b = [d.title("研发项目变更申请表")]
    b.append(d.table([18, 32, 18, 32], [
        [L("项目名称"), c(), L("项目编号"), c()],
        [L("申请人"), c(), L("申请日期"), c()],
        [L("变更类型"), c("    ".join(box + t for t in ("项目经理", "研究内容", "实施周期", "经费预算", "参加人员", "其他")),
                          span=3)],
        [L("变更前内容"), c(span=3, height_lines=4)],
        [L("变更后内容"), c(span=3, height_lines=4)],
        [L("变更原因"), c(span=3, height_lines=3)],
        [L("对项目的影响"), c(span=3, height_lines=3)],
        [L("研发部门意见"), c("\n\n签字：　　　　　　日期：", span=3)],
        [L("财务部门意见"), c("\n\n签字：　　　　　　日期：", span=3)],
        [L("公司审批意见"), c("\n\n签字：　　　　　　日期：", span=3)],
    ]))
    b.append(d.note("注：变更经批准后，项目资料应按变更后的内容同步修改。"))
    return b


def acceptance_report(d):
    L, c = d.L, d.cell
    b = cover(d, "科研项目验收总结报告", "报告日期")
    b.append(d.h1("一、项目概况"))
    b.append(d.table([15, 35, 15, 35], [
        [L("立项日期"), c(), L("完成日期"), c()],
        [L("预算总额"), c(), L("实际支出"), c()],
        [L("参加人数"), c(), L("项目类型"), c()],
    ]))
    b.append(d.h1("二、研究内容及目标"))
    b.append(d.body("概括立项时确定的研究内容和考核目标。"))
    b.append(d.h1("三、任务完成情况"))
    b.append(d.table([8, 32, 22, 22, 16], [[L("序号"), L("考核指标"), L("计划要求"), L("实际完成"), L("是否达成")]]
                     + d.empty_rows(4, 5), header=True))
    b.append(d.h1("四、技术路线及关键技术"))
    b.append(d.body("说明实际采用的技术路线、解决的关键技术问题及与计划的差异。"))
    b.append(d.h1("五、经费使用情况"))
    b.append(d.table([8, 32, 18, 18, 24], [[L("序号"), L("费用科目"), L("预算（万元）"), L("实际（万元）"), L("差异说明")]]
                     + d.empty_rows(4, 5) + [[L("合计", span=2), c(), c(), c()]], header=True))
    b.append(d.h1("六、取得的成果及效益"))
    b.append(d.body("列出形成的产品、工艺、专利、论文、标准等成果，以及产生的经济和社会效益。"))
    b.append(d.h1("七、结论"))
    b.append(d.body("对项目的完成情况作出总体评价。"))
    b += d.signature("项目经理")
    return b


def completion_request(d):
    L, c = d.L, d.cell
    b = [d.title("结题申请")]
    b.append(d.table([18, 32, 18, 32], [
        [L("项目名称"), c(), L("项目编号"), c()],
        [L("项目经理"), c(), L("联系电话"), c()],
        [L("计划周期"), c(), L("实际完成日期"), c()],
        [L("申请说明"), c("项目已按计划完成各项研究任务，特申请结题验收。", span=3, height_lines=4)],
    ]))
    b.append(d.h2("提交的验收材料"))
    rows = [[L("序号"), L("材料名称"), L("份数"), L("已提交")]]
    for i, name in enumerate(("项目立项书", "阶段性研发小结报告", "检测测试报告", "经费使用明细",
                              "科研项目验收总结报告", "知识产权及其他成果证明"), start=1):
        rows.append([c(str(i), center=True), c(name), c(), c("□", center=True)])
    b.append(d.table([10, 56, 14, 20], rows, header=True))
    b.append(d.h2("审核意见"))
    b.append(d.table([20, 80], [
        [L("研发部门"), c("\n\n签字：　　　　　　日期：")],
        [L("公司"), c("\n\n签字：　　　　　　日期：")],
    ]))
    b += d.signature("申请人")
    return b


# Key (group/category/file name), display name, builder; in the order of the built-in list.
FORMS = [
    ("实施管理/检测测试报告/试制作业单.docx", "试制作业单", trial_order),
    ("实施管理/检测测试报告/试制记录表.docx", "试制记录表", trial_record),
    ("实施管理/阶段性小结/阶段性研发小结报告.docx", "阶段性研发小结报告", stage_summary),
    ("立项管理/立项报告/项目立项书.docx", "项目立项书", application),
    ("立项管理/项目变更/研发项目变更申请表.docx", "研发项目变更申请表", change_request),
    ("项目验收/验收报告/科研项目验收总结报告.docx", "科研项目验收总结报告", acceptance_report),
    ("项目验收/验收申请/结题申请.docx", "结题申请", completion_request),
]
