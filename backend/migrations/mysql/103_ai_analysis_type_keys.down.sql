-- ai_analysis_type_keys: stored analysis types go back from their keys to their Chinese labels
UPDATE ai_analyses SET analysis_type = '研发项目重复性分析' WHERE analysis_type = 'repeat';
UPDATE ai_analyses SET analysis_type = '研发内容税务风险检测' WHERE analysis_type = 'tax_risk';
UPDATE ai_analyses SET analysis_type = '过程资料内容完整度检测' WHERE analysis_type = 'completeness';
UPDATE ai_analyses SET analysis_type = '研发判断' WHERE analysis_type = 'rd_judgement';
UPDATE ai_analyses SET analysis_type = '合规与预警' WHERE analysis_type = 'compliance';
UPDATE ai_analyses SET analysis_type = '内容一致性' WHERE analysis_type = 'consistency';
